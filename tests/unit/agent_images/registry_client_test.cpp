#include "guest-agent/images/registry_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace tarnel::agent::images {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::StartsWith;

TEST(RegistryClient, AnAuthenticationChallengeOfAnyLengthIsRead) {
  // A registry on loopback whose challenge names a realm of 60,000 characters (curl admits
  // header lines up to 100 KiB), far more than a recursive pattern match has stack for.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string reply =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"" + std::string(60'000, 'x') +
      "\",service=\"tests\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::thread registry([&] {
    tcp::socket connection = acceptor.accept();
    asio::streambuf request;
    asio::read_until(connection, request, "\r\n\r\n");
    asio::write(connection, asio::buffer(reply));
  });

  const std::string host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto reference = parse_reference(host + "/tests/app:1");
  ASSERT_TRUE(reference);
  RegistryClient client(*reference, {});
  auto manifest = client.manifest("1");
  registry.join();
  // The realm is no URL that curl can fetch a token from.
  ASSERT_FALSE(manifest);
  EXPECT_THAT(manifest.error().message(), StartsWith("registry " + host + ": "));
}

}  // namespace
}  // namespace tarnel::agent::images
