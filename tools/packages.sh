# The Debian packages the build, the tests and the window need.
BUILD_PACKAGES=(cmake make ninja-build g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
                qt6-base-dev libqt6svg6 libgl-dev fonts-wqy-microhei binutils
                libcli11-dev nlohmann-json3-dev nettle-dev libelf-dev libudev-dev help2man
                libsqlite3-dev libpq-dev libcpp-httplib-dev
                qt6-translations-l10n qt6-l10n-tools qt6-tools-dev fonts-noto-cjk dpkg-dev file)
TEST_PACKAGES=(clang libclang-rt-14-dev binutils-arm-none-eabi postgresql chromium chromium-driver
               python3-selenium)
RUN_PACKAGES=()
