# zstd built from Debian's source: the launcher stubs (Windows and Linux)
# need only the decoder; the Windows packer needs the whole library.
if(NOT EXISTS "${MOLBER_ZSTD_SOURCE}/lib/zstd.h")
  message(FATAL_ERROR "MOLBER_ZSTD_SOURCE (${MOLBER_ZSTD_SOURCE}) holds no zstd source; run scripts/build")
endif()
set(zlib_dir ${MOLBER_ZSTD_SOURCE}/lib)
file(GLOB zstd_common_src ${zlib_dir}/common/*.c)
file(GLOB zstd_decompress_src ${zlib_dir}/decompress/*.c)
file(GLOB zstd_compress_src ${zlib_dir}/compress/*.c)

# The launcher's decoder is built for size: it is most of the stub, and
# every packed executable carries it. Measured on 150 MB of libraries
# (best of 5, natively, level 3 / level 19), against -O3 with the defaults:
#   -O3 defaults                              159 KB  0.150 s / 0.207 s
#   -O2, one code path (no BMI2 twin)          84 KB  about as fast
#   + one Huffman decoder, one sequence loop   60 KB  0.163 s / 0.225 s
# DYNAMIC_BMI2=0 drops the second copy of the hot loops compiled for BMI2;
# HUF_FORCE_DECOMPRESS_X1 and ZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT keep one
# of the two decoders each, both of which decode every frame; the error
# strings are never printed. The decoding costs under 10% more; the
# writing of the files, not the decoding, is what an unpack waits for.
set(zstd_decoder_common_src ${zstd_common_src})
if(MOLBER_TARGET STREQUAL "windows")
  # The Windows stub takes its XXH64 from zstd_xxh64.c, without the rest of
  # xxhash.c (about 1.6 KB of code and unwind data).
  list(REMOVE_ITEM zstd_decoder_common_src ${zlib_dir}/common/xxhash.c)
  list(APPEND zstd_decoder_common_src ${CMAKE_CURRENT_LIST_DIR}/zstd_xxh64.c)
endif()
add_library(zstd_decoder STATIC ${zstd_decoder_common_src} ${zstd_decompress_src})
target_include_directories(zstd_decoder SYSTEM PUBLIC ${zlib_dir})
target_compile_definitions(zstd_decoder PRIVATE ZSTD_DISABLE_ASM XXH_NAMESPACE=ZSTD_ DYNAMIC_BMI2=0
  HUF_FORCE_DECOMPRESS_X1 ZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT ZSTD_STRIP_ERROR_STRINGS)
target_compile_options(zstd_decoder PRIVATE -O2 -w -ffunction-sections -fdata-sections)
# The loops that every byte goes through (the sequences, the Huffman
# literals, the checksum) stay at -O2; the rest (frame and block headers,
# the tables' set-up, the dictionary code) is built for size: 8 KB less,
# decoding as fast (natively, 340 MB of libraries and sources at level 3 and
# 19, interleaved runs, the median within 4%). The whole decoder at -Os
# decodes 1.6 to 2 times slower. The Windows stub builds that rest at -Oz:
# 0.5 KB less, decoding as fast (docs/benchmarks.md, the stub's size).
# The Huffman literals' loops over their four streams run fully unrolled
# only with -fpeel-loops, which -O2 leaves out: with it the decoding takes
# about 0.7 of the time under Wine (mingw-w64 GCC, the 256 MB bench tree,
# best of 7) for 1.5 KB of code. -O3 there is no faster and 8.8 KB larger.
set_source_files_properties(${zlib_dir}/decompress/huf_decompress.c TARGET_DIRECTORY zstd_decoder
  PROPERTIES COMPILE_OPTIONS -fpeel-loops)
set(zstd_cold_options -Os)
if(MOLBER_TARGET STREQUAL "windows")
  set(zstd_cold_options -Oz)
endif()
foreach(cold IN ITEMS common/entropy_common.c common/fse_decompress.c common/zstd_common.c common/error_private.c
    common/debug.c decompress/zstd_ddict.c decompress/zstd_decompress.c)
  set_source_files_properties(${zlib_dir}/${cold} TARGET_DIRECTORY zstd_decoder PROPERTIES COMPILE_OPTIONS ${zstd_cold_options})
endforeach()

# The host's packer uses the system's libzstd; only the Linux stub takes the
# decoder from here.
if(MOLBER_TARGET STREQUAL "windows")
  add_library(zstd_full STATIC ${zstd_common_src} ${zstd_decompress_src} ${zstd_compress_src})
  target_include_directories(zstd_full SYSTEM PUBLIC ${zlib_dir})
  target_compile_definitions(zstd_full PRIVATE ZSTD_DISABLE_ASM ZSTD_MULTITHREAD XXH_NAMESPACE=ZSTD_)
  target_compile_options(zstd_full PRIVATE -O3 -w)
endif()
