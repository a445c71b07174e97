# The Debian packages the build, the tests and the window need.
BUILD_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
                qt6-base-dev libqt6svg6 libgl-dev fonts-wqy-microhei binutils)
TEST_PACKAGES=(clang libclang-rt-14-dev)
RUN_PACKAGES=()
