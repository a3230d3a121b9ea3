/*
 * Checks build_options, which turns the query string of a build request into build settings for
 * the guest. Values arrive URL-encoded, some as JSON objects or lists, and some parameters repeat.
 * The first test decodes a full request as the Docker CLI sends it and a bare path; the second
 * feeds one unsupported or malformed parameter at a time and compares the exact refusal. The
 * second argument names the guest's architecture, which a platform parameter is checked against.
 */
#include "guest-agent/docker/build_options.hpp"

#include <gmock/gmock.h>

namespace tarnel::agent::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(BuildOptions, TakesWhatDockerClientsSend) {
  // As the Docker CLI sends them, with the defaults it always adds.
  const auto options = build_options(
      "/v1.47/build?buildargs=%7B%22GREETING%22%3A%22hi%20there%22%2C%22UNSET%22%3Anull%7D"
      "&cachefrom=%5B%5D&cgroupparent=&cpuperiod=0&dockerfile=sub%2FDockerfile"
      "&extrahosts=db%3A10.0.0.2%2Ccache%3A10.0.0.3&extrahosts=web%3A10.0.0.4"
      "&labels=%7B%22team%22%3A%22x%22%7D&memory=0&networkmode=default&nocache=1&q=1&rm=1"
      "&shmsize=67108864&t=app&t=127.0.0.1%3A5000%2Fapp%3A2&target=final&version=1",
      "amd64");
  // On failure the error message is printed, so an unexpected refusal shows its reason.
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->dockerfile, "sub/Dockerfile");
  // A bare name gains the docker.io/library/ prefix and the latest tag, while a reference with
  // registry and tag stays as sent; repeated t parameters keep their order.
  EXPECT_THAT(options->tags, ElementsAre("docker.io/library/app:latest", "127.0.0.1:5000/app:2"));
  // The JSON build arguments hold GREETING and UNSET, whose value is null; the null entry is
  // dropped and only GREETING remains, decoded to hi there.
  EXPECT_THAT(options->build_args, ElementsAre(Pair("GREETING", "hi there")));
  EXPECT_THAT(options->labels, ElementsAre(Pair("team", "x")));
  EXPECT_EQ(options->target, "final");
  EXPECT_TRUE(options->no_cache);
  EXPECT_TRUE(options->quiet);
  // Comma-separated hosts in one extrahosts value and a repeated extrahosts parameter are
  // flattened into one list in order.
  EXPECT_THAT(options->extra_hosts, ElementsAre("db:10.0.0.2", "cache:10.0.0.3", "web:10.0.0.4"));
  EXPECT_EQ(options->shm_size_bytes, 67108864u);

  // A path with no query gives the defaults: no tags, caching on and no shm size.
  const auto bare = build_options("/build", "amd64");
  ASSERT_TRUE(bare);
  EXPECT_THAT(bare->tags, IsEmpty());
  EXPECT_FALSE(bare->no_cache);
  EXPECT_FALSE(bare->shm_size_bytes);
}

TEST(BuildOptions, RefusesWhatTheBuilderCannotDo) {
  // Each query carries one bad parameter with its exact message; a remote context, network mode
  // none, a foreign platform and builder version 2 are refused even though well formed.
  const struct {
    const char* query;
    const char* message;
  } refusals[] = {
      {"/build?t=Bad%20Name", "invalid tag Bad Name: invalid reference format"},
      {"/build?buildargs=%5B1%5D", "invalid buildargs: not a JSON object"},
      {"/build?labels=%7B%22a%22%3A1%7D", "invalid labels: values must be strings"},
      {"/build?extrahosts=nocolon", "invalid extra host nocolon: expected host:address"},
      {"/build?shmsize=lots", "invalid shmsize: expected a number of bytes"},
      {"/build?cachefrom=x", "invalid cachefrom: not a JSON list"},
      {"/build?remote=https%3A%2F%2Fexample.com%2Fa.git", "unsupported remote build context"},
      {"/build?networkmode=none", "unsupported build network mode \"none\""},
      {"/build?platform=linux%2Fs390x",
       "unsupported build platform linux/s390x; the guest builds for linux/amd64"},
      {"/build?version=2",
       "unsupported builder version 2 on the Docker socket; BuildKit builds go through the "
       "tarnel builder"},
  };
  for (const auto& refusal : refusals) {
    // The amd64 passed here is what makes linux/s390x foreign in the platform case.
    const auto options = build_options(refusal.query, "amd64");
    ASSERT_FALSE(options) << refusal.query;
    EXPECT_EQ(options.error().message(), refusal.message);
  }
}

}  // namespace
}  // namespace tarnel::agent::docker
