// Build-time tool: packs the disk that tarneld carries, as the gzip of a tar archive that holds
// one disk.raw of exactly 1 GiB.
//
//   tarnel-make-disk-archive OUTPUT [RAW_IMAGE]
//
// With RAW_IMAGE (a raw GPT disk of at most 1 GiB) the image is padded with zeros to 1 GiB;
// without it the disk is a blank GPT disk.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "daemon/store/disk_archive/blank_disk.hpp"
#include "daemon/store/disk_archive/gzip_writer.hpp"
#include "daemon/store/disk_archive/tar_writer.hpp"

namespace {

using namespace tarnel::disk_archive;

constexpr std::uint64_t kDiskSize = 1ull << 30;

// Copies the image, handing runs of zero blocks to the writer as zeros so they pack quickly.
std::uint64_t copy_image(std::istream& image, GzipWriter& gzip) {
  std::vector<std::byte> block(64 * 1024);
  std::uint64_t total = 0;
  while (image) {
    image.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    auto count = static_cast<std::size_t>(image.gcount());
    if (count == 0) break;
    auto data = std::span(block).first(count);
    if (std::all_of(data.begin(), data.end(), [](std::byte b) { return b == std::byte{0}; })) {
      gzip.write_zeros(count);
    } else {
      gzip.write(data);
    }
    total += count;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: " << argv[0] << " OUTPUT [RAW_IMAGE]\n";
    return 2;
  }
  const std::filesystem::path output = argv[1];
  const std::filesystem::path partial = output.string() + ".partial";
  try {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    GzipWriter gzip(out);
    TarWriter tar(gzip);
    tar.begin_entry("disk.raw", kDiskSize);
    if (argc == 3) {
      std::ifstream image(argv[2], std::ios::binary);
      if (!image) throw std::runtime_error(std::string("cannot open ") + argv[2]);
      std::uint64_t size = copy_image(image, gzip);
      if (size > kDiskSize) throw std::runtime_error("the image is larger than 1 GiB");
      gzip.write_zeros(kDiskSize - size);
    } else {
      auto disk = blank_gpt_disk(kDiskSize);
      gzip.write(disk.head);
      gzip.write_zeros(kDiskSize - disk.head.size() - disk.tail.size());
      gzip.write(disk.tail);
    }
    tar.end_entry();
    tar.finish();
    gzip.finish();
    out.close();
    if (!out) throw std::runtime_error("cannot write " + partial.string());
    std::filesystem::rename(partial, output);
  } catch (const std::exception& error) {
    std::filesystem::remove(partial);
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
