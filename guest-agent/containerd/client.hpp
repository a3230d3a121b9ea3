#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::agent::containerd {

using common::Error;
using common::Result;

// A connection to one containerd socket. Every call made through it carries the client's
// namespace and, when set, a lease that keeps what the call creates from being garbage collected.
// Copies share the connection; calls block and are meant for worker threads.
class Client {
 public:
  // Connects and waits up to `time_limit` for containerd to answer.
  static Result<Client> connect(const std::filesystem::path& socket, std::string ns,
                                std::chrono::milliseconds time_limit = std::chrono::seconds(10));

  Client in_namespace(std::string ns) const;
  Client with_lease(std::string lease_id) const;

  const std::string& ns() const { return namespace_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // A fresh context for one call, carrying the namespace and lease headers.
  std::unique_ptr<grpc::ClientContext> context() const;

 private:
  Client(std::shared_ptr<grpc::Channel> channel, std::string ns)
      : channel_(std::move(channel)), namespace_(std::move(ns)) {}

  std::shared_ptr<grpc::Channel> channel_;
  std::string namespace_;
  std::string lease_;
};

// "containerd <operation>: <containerd's message>".
Error rpc_error(std::string_view operation, const grpc::Status& status);

// Runs one unary call with a fresh context from `client`; a failed status becomes an error
// naming the operation.
template <class Call>
Result<void> invoke(const Client& client, std::string_view operation, Call&& call) {
  auto context = client.context();
  const grpc::Status status = call(context.get());
  if (!status.ok()) return std::unexpected(rpc_error(operation, status));
  return {};
}

// As invoke, but a call that fails with `tolerated` (NOT_FOUND, ALREADY_EXISTS) is not an error:
// the result says whether the call succeeded outright.
template <class Call>
Result<bool> invoke_tolerating(const Client& client, std::string_view operation,
                               grpc::StatusCode tolerated, Call&& call) {
  auto context = client.context();
  const grpc::Status status = call(context.get());
  if (status.ok()) return true;
  if (status.error_code() == tolerated) return false;
  return std::unexpected(rpc_error(operation, status));
}

}  // namespace tarnel::agent::containerd
