// A simulator with one pool and a client on its configuration-service socket.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::drive_config::client {

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavsim::testing::Options options;
    options.state = {{"pools", boost::json::array{Pool()}}};
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    pool_ = sim_->sandbox() + "/volume/p1";
    svc_ = pool_ + "/.srv/.tavix-drive";
    auto [client, st] = NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = std::move(client);
  }

  // The simulator's one pool "p1" (a folder of the sandbox unless a suite says otherwise).
  virtual boost::json::object Pool() const { return {{"id", "p1"}}; }

  void TearDown() override {
    client_.reset();
    if (sim_) {
      auto st = sim_->Stop();
      EXPECT_TRUE(st) << st.error().message();
    }
  }

  // Writes text into the file at path, making the folders above it.
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // Sends a control command that must succeed.
  boost::json::object Ctl(const boost::json::object& request) {
    auto reply = sim_->Ctl(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : boost::json::object();
  }
  // The journal entries of one operation.
  boost::json::array Journal(const char* op) {
    return Ctl({{"cmd", "configsvc.journal"}, {"op", op}})["entries"].as_array();
  }
  // The request of the latest journal entry of op, as JSON (fields at their zero value
  // are not on the wire and not shown).
  boost::json::object LastRequest(const char* op) {
    auto entries = Journal(op);
    if (entries.empty()) return {};
    return entries.back().as_object().at("request").as_object();
  }
  void Fault(boost::json::object fault) {
    fault["cmd"] = "configsvc.fault";
    Ctl(fault);
  }
  // Requests the service has read (counted before it carries them out).
  std::uint64_t Requests() { return Ctl({{"cmd", "configsvc.stats"}})["requests"].to_number<std::uint64_t>(); }
  std::uint64_t Connections() { return Ctl({{"cmd", "configsvc.stats"}})["connections"].to_number<std::uint64_t>(); }

  // Every call of a test ends within this, so a lost reply fails the test instead of
  // hanging it.
  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(2)).first;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<Client> client_;
  std::string pool_;
  std::string svc_;
};

}  // namespace tavix::drive_config::client
