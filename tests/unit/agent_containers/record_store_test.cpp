#include <gtest/gtest.h>

#include "guest-agent/containers/container_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

ContainerRecord record_of(std::string id) {
  ContainerRecord record;
  record.id = std::move(id);
  record.name = "web";
  return record;
}

// A client's reference is looked up as a path only when it is a whole id.
TEST(RecordStore, OnlyAWholeIdWithARecordIsHeld) {
  test::TempDir dir;
  const RecordStore store(dir / "containers");
  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(store.save(record_of(id)));
  // A record outside the store, which "../" and 29 characters would name.
  const std::string outside = id.substr(0, 29);
  ASSERT_TRUE(RecordStore(dir.path()).save(record_of(outside)));

  EXPECT_TRUE(store.holds_id(id));
  for (const std::string& other : {
           std::string("web"),                               // a name
           id.substr(0, 31),                                 // a prefix
           std::string("0123456789ABCDEF0123456789ABCDEF"),  // upper case
           std::string("fedcba9876543210fedcba9876543210"),  // no record
           "../" + outside,                                  // a path out of the store
       }) {
    EXPECT_FALSE(store.holds_id(other)) << other;
  }
}

}  // namespace
}  // namespace tarnel::agent
