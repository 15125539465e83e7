# One interface target carries every compile flag; each of our targets links it.
add_library(vesk_options INTERFACE)
target_compile_options(vesk_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(VESK_WERROR)
  target_compile_options(vesk_options INTERFACE -Werror)
endif()
target_include_directories(vesk_options INTERFACE "${PROJECT_SOURCE_DIR}/src")

# The release build's code packed without padding: a compiler that aligns jump targets and loops
# to 16 bytes spreads the request path over more instruction-cache lines than it fills
# (bench/instructions counts them). Each flag is used where the compiler has it.
include(CheckCXXCompilerFlag)
foreach(flag -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1)
  string(MAKE_C_IDENTIFIER "VESK_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    target_compile_options(vesk_options INTERFACE $<$<CONFIG:Release>:${flag}>)
  endif()
endforeach()

if(VESK_SANITIZE)
  target_compile_options(vesk_options INTERFACE
    -fsanitize=${VESK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vesk_options INTERFACE -fsanitize=${VESK_SANITIZE})
endif()

find_package(Threads REQUIRED)
target_link_libraries(vesk_options INTERFACE Threads::Threads)

# Coverage (the coverage preset, scripts/coverage): every process writes its profile on exit, the
# service on SIGTERM too (tests/support/coverage_flush.cpp, linked into that build alone).
if(VESK_COVERAGE)
  target_compile_options(vesk_options INTERFACE -fprofile-instr-generate -fcoverage-mapping)
  target_link_options(vesk_options INTERFACE -fprofile-instr-generate)
endif()
