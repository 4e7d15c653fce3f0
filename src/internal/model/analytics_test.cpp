#include "internal/model/analytics.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavix::model {
namespace {

TEST(Analytics, CountersAndRecords) {
  Counter c;
  c.Inc("a");
  EXPECT_EQ(c.counts["a"], 1);
  c.Add("b", 5);
  c.Inc("b");
  EXPECT_EQ(c.counts["b"], 6);

  Connection row;
  row.record.value = boost::json::parse(R"({"type":"local","times":"many"})");
  auto bad = GetRecord(row);
  EXPECT_FALSE(bad);
  ConnectionRecord rec{.type = "direct", .times = 3, .other_browser_times = 1};
  SetRecord(row, rec);
  auto back = GetRecord(row);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, rec);

  ConnectionRecordGroup g{.local = ConnectionRecord{}};
  EXPECT_EQ(boost::json::value_from(g).as_object().size(), 1u);
  EXPECT_TRUE(boost::json::value_from(g).as_object().contains("local"));
  EXPECT_FALSE(boost::json::value_from(AnalyticsDriveRecordInfo{.model = "X"}).as_object().contains("firmware_version"));
  EXPECT_EQ(DriveStorageTypeOf(-1), "unlimited");
  EXPECT_EQ(DriveStorageTypeOf(0), "no_personal_drive");
  EXPECT_EQ(DriveStorageTypeOf(7), "limited");
}

TEST(Analytics, ReportLeavesOutAbsentFigures) {
  ReportMetric r;
  r.connections = boost::json::serialize(boost::json::value_from(ReportConnections{}));
  auto o = r.ToJson();
  ASSERT_TRUE(o) << o.error().message();
  for (const char* key :
       {"personal_snapshot", "shared_snapshot", "backup_task", "storage_pool", "acl_job_errors", "trusted_domain_count"}) {
    EXPECT_FALSE(o->contains(key)) << key;
  }
  EXPECT_TRUE(o->at("file_types").is_null());
  EXPECT_EQ(boost::json::serialize(o->at("connections")), R"({"conns":{},"drop_conns":{}})");
  r.trusted_domain_count = 0;
  r.backup_task = BackupTaskStats{};
  o = r.ToJson();
  EXPECT_EQ(o->at("trusted_domain_count").as_int64(), 0);
  EXPECT_TRUE(o->at("backup_task").as_object().at("rsync").is_object());
  EXPECT_EQ(boost::json::serialize(FeaturesMetric({Service{.name = "nfs", .enable = true}})),
            R"({"features":[{"name":"nfs","enabled":true,"updated_at":0}]})");
}

}  // namespace
}  // namespace tavix::model
