/*
 * Converts the iSCSI types to JSON, and two of them back, through the tag_invoke overloads that
 * Boost.JSON finds by argument-dependent lookup. Converting a host group or a LUN also converts
 * its nested lists, whose elements have overloads of their own here. Keys appear in the order of
 * the calls, which the unit test pins byte for byte. Only NetworkInterface and HostInitiator can
 * be read back.
 */
#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/iscsi/options.h"
#include "internal/iscsi/service.h"

namespace tavix::iscsi {
namespace {

namespace jsonwire = brevane::jsonwire;

// Writes ids as text, keeping their order and any duplicates; an empty list becomes [] rather than
// null.
boost::json::array IdList(const std::vector<Uuid>& ids) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(tvorm::ToString(id));
  return a;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NetworkInterface& n) {
  jsonwire::Writer(v).Always("interfaceName", n.interface_name).Always("ip", n.ip).Always("port", n.port).Always("inUse", n.in_use);
}

// Starts from a default object, so {"interfaceName":"eth1","port":0} gives an empty ip and in_use
// false.
NetworkInterface tag_invoke(const boost::json::value_to_tag<NetworkInterface>&, const boost::json::value& v) {
  NetworkInterface n;
  jsonwire::Reader(v).Get("interfaceName", n.interface_name).Get("ip", n.ip).Get("port", n.port).Get("inUse", n.in_use);
  return n;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const HostInitiator& h) {
  jsonwire::Writer(v).Always("iqn", h.iqn).Always("os", h.os_type);
}

HostInitiator tag_invoke(const boost::json::value_to_tag<HostInitiator>&, const boost::json::value& v) {
  HostInitiator h;
  jsonwire::Reader(v).Get("iqn", h.iqn).Get("os", h.os_type);
  return h;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const HostGroup& h) {
  jsonwire::Writer(v)
      .Id("id", h.id)
      .Always("name", h.name)
      .Always("targetIqn", h.target_iqn)
      .Always("enabled", h.enabled)
      .Always("interfaces", h.interfaces)
      .Always("hostInitiators", h.initiators);
  // Has to follow the writer chain, which makes v an object; as_object throws on any other kind.
  // Being inserted last, lunIds also ends the text.
  v.as_object()["lunIds"] = IdList(h.lun_ids);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ActiveHostInitiator& a) {
  jsonwire::Writer(v).Always("iqn", a.iqn).Always("os", a.os_type).Always("ip", a.ip);
}

// The quota is written in the unit of quota_gb, while usage, backstoreUsage and reserved come from
// byte counts, so a reader can't compare them directly.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const LUN& l) {
  jsonwire::Writer(v)
      .Id("id", l.id)
      .Always("name", l.name)
      .Always("storagePoolId", l.storage_pool_id)
      .Always("quota", l.quota_gb)
      .Always("provisionType", l.provision_type)
      .Always("dataSync", l.data_sync)
      .Always("recordSize", l.record_size)
      .Always("compressionLevel", l.compression_level)
      .Always("usage", l.usage_bytes)
      .Always("backstoreUsage", l.backstore_usage_bytes)
      .Always("uncompressedUsage", l.uncompressed_usage)
      .Always("reserved", l.reserved_bytes)
      .Always("activeHostInitiators", l.active_host_initiators);
  // Taken only after the writer has filled v; these two keys therefore close the object, after
  // activeHostInitiators.
  auto& o = v.as_object();
  o["hostGroupIds"] = IdList(l.host_group_ids);
  o["status"] = l.status;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SessionInfo& s) {
  jsonwire::Writer(v)
      .Always("targetIqn", s.target_iqn)
      .Always("initiatorIqn", s.initiator_iqn)
      .Always("remoteAddress", s.remote_address)
      .Always("localAddress", s.local_address);
}

}  // namespace tavix::iscsi
