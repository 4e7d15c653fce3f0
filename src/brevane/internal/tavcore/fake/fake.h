// A core-service client for tests of the console managers: the test sets the system
// information and publishes it on the feeds as the client's poll does; requests fail
// with "websocket is not connected".
#pragma once

#include "brevane/internal/tavcore/tavcore.h"

namespace brevane::tavcore::fake {

class FakeCore final : public TavCore {
 public:
  void Connect() override {}
  void Disconnect() override {}
  std::shared_ptr<Outcome> SendYSP4Request(const yspv4::message::request::Request&, RequestOptions) override {
    auto o = std::make_shared<Outcome>();
    o->Put(pellix::Fail(kNotConnected));
    return o;
  }
  std::optional<system::Info> Info(const pellix::Context&) override { return info; }
  system::Info SysInfoSnapshot() const override { return info; }
  pellix::Result<auth::User> GetUserById(const pellix::Context&, const std::string&) override {
    return pellix::Fail(kNotConnected);
  }
  pellix::Status SendEmail(const pellix::Context&, const std::string&, const boost::json::value&) override {
    return pellix::Fail(kNotConnected);
  }
  pellix::Result<std::string> CreateSharedToken(const pellix::Context&, const boost::json::value&) override {
    return pellix::Fail(kNotConnected);
  }
  pellix::Status RevokeSharedToken(const pellix::Context&, const std::string&) override {
    return pellix::Fail(kNotConnected);
  }
  pellix::Status UpdateDevices(const std::string&, const std::vector<Device>&) override { return pellix::Fail(kNotConnected); }
  pellix::Status RemoveDevice(const std::string&, const std::string&) override { return pellix::Fail(kNotConnected); }
  Feed<system::System> SystemPublic() const override { return system_public; }
  Feed<boost::json::value> Hardware() const override { return hardware; }
  Feed<boost::json::value> Storage() const override { return storage; }
  Feed<boost::json::value> Network() const override { return network; }
  Feed<boost::json::value> ClientNetwork() const override { return client_network; }
  Feed<system::Firmware> Firmware() const override { return firmware; }
  Feed<ConsoleStatus> ConsoleStatusFeed() const override { return console_status; }

  // Sets the information and publishes it on the feeds.
  void Publish(system::Info next) {
    info = std::move(next);
    system_public->Update(info.ToPublic());
    hardware->Update(info.hardware);
    storage->Update(info.tav_storage);
    network->Update(info.network);
    client_network->Update(info.client_network);
    firmware->Update(info.firmware);
  }

  system::Info info;
  Feed<system::System> system_public = pellix::observer::subject::New(system::System{});
  Feed<boost::json::value> hardware = pellix::observer::subject::New(boost::json::value(boost::json::object()));
  Feed<boost::json::value> storage = pellix::observer::subject::New(boost::json::value(boost::json::object()));
  Feed<boost::json::value> network = pellix::observer::subject::New(boost::json::value(boost::json::object()));
  Feed<boost::json::value> client_network = pellix::observer::subject::New(boost::json::value(boost::json::array()));
  Feed<system::Firmware> firmware = pellix::observer::subject::New(system::Firmware{});
  Feed<ConsoleStatus> console_status = pellix::observer::subject::New(ConsoleStatus{});
};

}  // namespace brevane::tavcore::fake
