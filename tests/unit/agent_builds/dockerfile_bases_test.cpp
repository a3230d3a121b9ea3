/*
 * Checks dockerfile_bases, which lists the images a Dockerfile's build pulls from: its FROM lines
 * and COPY --from sources. Names of earlier stages, stage numbers and scratch are left out, and
 * each image is named once in order of first appearance. Global ARG values, those declared before
 * the first FROM, are expanded in these names, with the build arguments passed second taking
 * precedence over their defaults.
 */
#include "guest-agent/builds/dockerfile_bases.hpp"

#include <gmock/gmock.h>

namespace tarnel::agent::builds {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The stage is declared as Build and referred to as build, so stage names match regardless of
// case; lower-case from counts too, and the second golang:1.22 is not named again.
TEST(DockerfileBases, NamesEachImageOnceSkippingStagesAndScratch) {
  const auto bases = dockerfile_bases(R"(# syntax comment
FROM --platform=linux/amd64 golang:1.22 AS Build
RUN go build
FROM scratch AS empty
FROM build
COPY --from=build /out /out
COPY --from=0 /a /a
COPY --chown=1:1 --from=nginx:alpine /etc/nginx /etc/nginx
from busybox
FROM golang:1.22
)",
                                      {});
  EXPECT_THAT(bases, ElementsAre("golang:1.22", "nginx:alpine", "busybox"));
}

// The continued ARG line sets REGISTRY and VARIANT, with VARIANT's quotes removed; TAG has no
// default, so ${TAG:-latest} yields latest.
TEST(DockerfileBases, ExpandsGlobalArgumentsWithBuildArgumentsFirst) {
  const std::string dockerfile = R"(ARG REGISTRY=127.0.0.1:5000 \
    VARIANT="slim"
ARG TAG
# a comment between instructions
FROM ${REGISTRY}/app:${TAG:-latest}-$VARIANT
ARG LATER=not-global
FROM \
  # a comment inside a continued instruction
  base:${LATER}
FROM ${UNSET:+never}alpine
)";
  // LATER is declared after a FROM, so it is not global and ${LATER} expands to nothing, leaving
  // base:; ${UNSET:+never} is empty because UNSET has no value.
  EXPECT_THAT(dockerfile_bases(dockerfile, {}),
              ElementsAre("127.0.0.1:5000/app:latest-slim", "base:", "alpine"));
  // Build arguments replace the defaults of TAG and VARIANT, but LATER=x changes nothing since
  // LATER is not a global ARG.
  EXPECT_THAT(dockerfile_bases(dockerfile, {{"TAG", "2"}, {"VARIANT", "full"}, {"LATER", "x"}}),
              ElementsAre("127.0.0.1:5000/app:2-full", "base:", "alpine"));
}

// A Dockerfile whose only base is scratch names no image.
TEST(DockerfileBases, EmptyOrStagelessDockerfilesNameNothing) {
  EXPECT_THAT(dockerfile_bases("", {}), IsEmpty());
  EXPECT_THAT(dockerfile_bases("FROM scratch\nCOPY x /x\n", {}), IsEmpty());
}

}  // namespace
}  // namespace tarnel::agent::builds
