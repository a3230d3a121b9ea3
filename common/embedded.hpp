#pragma once

#include <cstddef>
#include <span>

// Bytes linked in at build time with tarnel_embed() (cmake/Embed.cmake). Use at namespace
// scope in a .cpp file: TARNEL_DECLARE_EMBEDDED(sym) declares the symbols, then
// TARNEL_EMBEDDED_BYTES(sym) yields them as a span.
#define TARNEL_DECLARE_EMBEDDED(symbol)        \
  extern "C" const std::byte symbol##_begin[]; \
  extern "C" const std::byte symbol##_end[]

#define TARNEL_EMBEDDED_BYTES(symbol)         \
  (std::span<const std::byte>(symbol##_begin, \
                              static_cast<std::size_t>(symbol##_end - symbol##_begin)))
