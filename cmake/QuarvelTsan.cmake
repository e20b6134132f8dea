# QUARVEL_TSAN: the library and test_threads built with ThreadSanitizer.
# Only that test is built in such a tree (tests/CMakeLists.txt), and no
# benchmarks; the fuzz targets are a project of their own (fuzz/) and never
# part of it. Run the program itself, with TSAN_OPTIONS=halt_on_error=1 so
# that the first report ends it with a nonzero status.
if(QUARVEL_TSAN)
  if(QUARVEL_SANITIZE)
    message(FATAL_ERROR "QUARVEL_TSAN and QUARVEL_SANITIZE cannot be combined: ThreadSanitizer does not run with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(QUARVEL_BUILD_BENCH OFF)
endif()
