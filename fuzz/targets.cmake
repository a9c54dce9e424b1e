# The fuzz targets and the sources each needs besides fuzz_support.cpp and
# the common helpers, relative to the repository. Shared by the fuzz project
# and the host tree's corpus replays.
set(molber_fuzz_targets payload_raw payload_entries template pe_image pack_read pe_resources)
set(molber_fuzz_payload_raw_sources
  fuzz/payload_raw_fuzz.cpp fuzz/payload_drive.cpp payload/payload_reader.cpp)
set(molber_fuzz_payload_entries_sources
  fuzz/payload_entries_fuzz.cpp fuzz/payload_drive.cpp payload/payload_reader.cpp)
set(molber_fuzz_template_sources
  fuzz/template_fuzz.cpp templates/template_expand.cpp templates/template_rules.cpp templates/random_string.cpp
  tests/templates/fake_platform.cpp)
set(molber_fuzz_pe_image_sources
  fuzz/pe_image_fuzz.cpp tools/pack/pe_image.cpp tools/pack/pe_module.cpp)
# The packer's core, less its main: list, verify and extract read through it.
set(molber_fuzz_pack_read_sources
  fuzz/pack_read_fuzz.cpp tools/pack/pack_names.cpp tools/pack/pack_name_set.cpp tools/pack/pack_io.cpp tools/pack/pack_host.cpp
  tools/pack/pe_image.cpp tools/pack/payload_writer.cpp tools/pack/payload_inspect.cpp tools/pack/pack_sources.cpp
  tools/pack/pack_exe.cpp tools/pack/pack_extract.cpp tools/pack/pe_module.cpp tools/pack/pack_app_check.cpp
  tools/pack/pack_deps.cpp tools/pack/pe_resources.cpp tools/pack/icon_file.cpp tools/pack/version_record.cpp
  tools/pack/manifest_text.cpp tools/pack/pack_identity.cpp tools/pack/pack_info.cpp tools/pack/pack_cache.cpp templates/template_rules.cpp)
# The resource tree, icon, version record and manifest readers, and the
# tree's writer on what they accept.
set(molber_fuzz_pe_resources_sources
  fuzz/pe_resources_fuzz.cpp tools/pack/pe_resources.cpp tools/pack/icon_file.cpp tools/pack/version_record.cpp
  tools/pack/manifest_text.cpp tools/pack/pe_image.cpp tools/pack/pack_names.cpp)
