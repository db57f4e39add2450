# Read by project() after the compiler's own defaults (it is the
# CMAKE_USER_MAKE_RULES_OVERRIDE): the release configuration starts from no
# flags of CMake's, so that its cache entries hold only what a developer
# gives, which cmake/flags.cmake puts after the project's own.
set(CMAKE_C_FLAGS_RELEASE_INIT "")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "")
