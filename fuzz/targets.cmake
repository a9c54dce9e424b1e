# The fuzz targets and the sources each needs besides fuzz_support.cpp and
# the common helpers, relative to the repository. Shared by the fuzz project
# and the host tree's corpus replays.
# One line: scripts/fuzz reads the list from it.
set(molber_fuzz_targets payload_raw payload_entries template pe_image pack_read pe_resources entry_config cache_record template_record)
set(molber_fuzz_payload_raw_sources
  fuzz/payload_raw_fuzz.cpp fuzz/payload_drive.cpp payload/payload_reader.cpp)
set(molber_fuzz_payload_entries_sources
  fuzz/payload_entries_fuzz.cpp fuzz/payload_drive.cpp payload/payload_reader.cpp)
set(molber_fuzz_template_sources
  fuzz/template_fuzz.cpp templates/template_expand.cpp templates/template_rules.cpp templates/random_string.cpp
  tests/templates/fake_platform.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/../tools/pack/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../image_config/sources.cmake)
# The PE layer: the header reader, the image's rewrite and a DLL's tables.
set(molber_fuzz_pe_image_sources
  fuzz/pe_image_fuzz.cpp tools/pack/pe/headers.cpp tools/pack/pe/image.cpp tools/pack/pe/module.cpp
  tools/pack/pe/debug_strip.cpp)
# The packer's core, less its main: list, verify and extract read through it.
set(molber_fuzz_pack_read_sources
  fuzz/pack_read_fuzz.cpp ${molber_pack_base_sources} ${molber_pack_pe_sources} ${molber_pack_host_posix_sources}
  ${molber_pack_payload_sources} ${molber_pack_build_sources} ${molber_pack_elf_sources} ${molber_pack_cli_sources} templates/template_rules.cpp
  ${molber_image_config_sources})
# The resource tree, icon, version record and manifest readers, and the
# tree's writer on what they accept.
set(molber_fuzz_pe_resources_sources
  fuzz/pe_resources_fuzz.cpp ${molber_pack_base_sources} ${molber_pack_pe_sources})
# The reader of a program entry's stored configuration.
set(molber_fuzz_entry_config_sources fuzz/entry_config_fuzz.cpp ${molber_image_config_sources})
# The stored text lists and directory templates, as the launcher and verify
# read them from the image.
set(molber_fuzz_template_record_sources fuzz/template_record_fuzz.cpp ${molber_image_config_sources})
# The cache's record, as the launcher reads it back from the cache.
set(molber_fuzz_cache_record_sources fuzz/cache_record_fuzz.cpp launcher/cache_record.cpp)
