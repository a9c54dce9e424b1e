# zstd cross-built from Debian's source for the Windows tree: the launcher
# needs only the decoder; the Windows packer needs the whole library.
if(NOT EXISTS "${MOLBER_ZSTD_SOURCE}/lib/zstd.h")
  message(FATAL_ERROR "MOLBER_ZSTD_SOURCE (${MOLBER_ZSTD_SOURCE}) holds no zstd source; run scripts/build")
endif()
set(zlib_dir ${MOLBER_ZSTD_SOURCE}/lib)
file(GLOB zstd_common_src ${zlib_dir}/common/*.c)
file(GLOB zstd_decompress_src ${zlib_dir}/decompress/*.c)
file(GLOB zstd_compress_src ${zlib_dir}/compress/*.c)

add_library(zstd_decoder STATIC ${zstd_common_src} ${zstd_decompress_src})
target_include_directories(zstd_decoder SYSTEM PUBLIC ${zlib_dir})
target_compile_definitions(zstd_decoder PRIVATE ZSTD_DISABLE_ASM XXH_NAMESPACE=ZSTD_)
target_compile_options(zstd_decoder PRIVATE -O3 -w)

add_library(zstd_full STATIC ${zstd_common_src} ${zstd_decompress_src} ${zstd_compress_src})
target_include_directories(zstd_full SYSTEM PUBLIC ${zlib_dir})
target_compile_definitions(zstd_full PRIVATE ZSTD_DISABLE_ASM ZSTD_MULTITHREAD XXH_NAMESPACE=ZSTD_)
target_compile_options(zstd_full PRIVATE -O3 -w)
