# The libc++ build (TARNEL_LIBCXX; the libcxx preset sets the compiler and -stdlib=libc++).
# Debian builds fmt, spdlog and GoogleTest against libstdc++, whose std::string and friends are
# other types than libc++'s: this build takes fmt and spdlog as headers only (spdlog's
# header-only target would still link the compiled fmt) and compiles GoogleTest from Debian's
# sources (tests/CMakeLists.txt).
set(TARNEL_LOGGING_LIBRARIES fmt::fmt-header-only spdlog::spdlog_header_only)
set_property(TARGET spdlog::spdlog_header_only
  PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads fmt::fmt-header-only)
