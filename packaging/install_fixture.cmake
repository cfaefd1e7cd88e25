# The tests' install tree: a fresh `cmake --install` of the build into PREFIX.
#   cmake -DPREFIX=... -DBUILD_DIR=... -P install_fixture.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
