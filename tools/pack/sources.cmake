# The packer's sources by layer, relative to the repository, lowest first;
# shared by the packer's own build and the fuzz targets.
set(molber_pack_base_sources tools/pack/base/text.cpp)
set(molber_pack_pe_sources
  tools/pack/pe/headers.cpp tools/pack/pe/image.cpp tools/pack/pe/module.cpp tools/pack/pe/resources.cpp
  tools/pack/pe/version_record.cpp tools/pack/pe/icon_file.cpp tools/pack/pe/manifest_scan.cpp tools/pack/pe/manifest.cpp
  tools/pack/pe/manifest_edit.cpp tools/pack/pe/stub_mark.cpp tools/pack/pe/debug_strip.cpp)
set(molber_pack_host_posix_sources tools/pack/host/io.cpp tools/pack/host/host_posix.cpp tools/pack/host/output_guard.cpp)
set(molber_pack_host_windows_sources tools/pack/host/io.cpp tools/pack/host/host_win.cpp tools/pack/host/output_guard.cpp)
set(molber_pack_payload_sources
  tools/pack/payload/names.cpp tools/pack/payload/names_linux.cpp tools/pack/payload/name_set.cpp tools/pack/payload/writer.cpp tools/pack/payload/scan.cpp
  payload/payload_key.cpp)
set(molber_pack_build_sources
  tools/pack/assemble/spec.cpp tools/pack/assemble/sources.cpp tools/pack/assemble/deps.cpp
  tools/pack/assemble/app_check.cpp tools/pack/assemble/identity.cpp tools/pack/assemble/run_settings.cpp
  tools/pack/assemble/exe.cpp tools/pack/assemble/program.cpp tools/pack/assemble/build.cpp)
# The Linux target: the ELF format and the build that packs into the Linux
# launcher.
set(molber_pack_elf_sources tools/pack/elf/elf_image.cpp tools/pack/elf/linux_build.cpp tools/pack/elf/linux_deps.cpp
  tools/pack/elf/linux_read.cpp)
# The command line's commands that read packed executables; main and the
# help stay out of the library.
set(molber_pack_cli_sources tools/pack/cli/read_commands.cpp tools/pack/cli/info.cpp)
set(molber_pack_main_sources tools/pack/cli/main.cpp tools/pack/cli/usage.cpp)
