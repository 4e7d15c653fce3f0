// The firmware's picture of the console's storage, built from the simulator's state:
// disk slots from "disks", cache slots from the disks marked "cache", spaces from
// "pools" (the pool's id is its file system's UUID), expansion enclosures from the
// "expansions" section and the disks with an "enclosure". Every message is the complete
// current list.
//
// An enclosure record ("expansion.add", ".update", ".remove"): {"id", "index", "present"
// (true when absent), "cableLink": "connected" (when absent) | "disconnected" |
// "linkNotDetected" | "detecting" | "unspecified" | "none" (no cable state sent), "state":
// "running" (when absent) | "booting" | "upgrading" | "shutdown" | "error"}. An enclosure
// that only its disks name is present, running and connected; a present one carries the
// disks naming its index as its slots.
//
// A disk record: {"id", "slot": bay number from 1, "device": "sda", "model", "serial",
// "firmware", "size": bytes, "type": "HDD"|"SSD", "health": "healthy"|"atRisk"|"broken",
// "riskReasons": [value names], "raidState": "ACTIVE" or a full value name, "byId",
// "pool": the pool id it belongs to, "cache": true for an SSD cache slot, "enclosure":
// the expansion enclosure's index, "state": "present"|"probing"|"broken", "rpm",
// "temperature", "powerOnHours", "lifespan"}.
// A pool record adds to {"id", "fsType", "mountPoint"}: "name", "number", "level"
// ("raid5"), "state" ("healthy", "atRisk", "failed", ...), "totalBytes", "usedBytes",
// "raidId", "raidDevice", "device", "badBlocks" ("warning", "atRisk", "failed": a RAID
// bad-blocks issue of that severity), "cacheOnly" (true: the leftover array of an SSD cache,
// made of the cache-slot disks naming the pool, with no file system), "syncAction" and
// "progress" (the array's sync action by value name, "NONE" by default), "raids" (several
// arrays instead of one: each {"id", "device", "level", "syncAction", "progress", "disks":
// [disk ids]}; an array of cache-slot disks is the pool's SSD cache).
//
// With a sample of the disks' and pools' activity (activity.h), each disk carries its
// I/O statistics and the sample's temperature, and each space its pool's statistics;
// without one they carry no statistics and a disk the record's "temperature" (35).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <google/protobuf/field_mask.pb.h>

#include "pellix/error.h"
#include "sim/fwstorage/activity.h"
#include "tavix/firmware/accessory/v1/api.pb.h"
#include "tavix/firmware/storage/v2/api.pb.h"

namespace tavsim::fwstorage {

namespace v2 = tavix::firmware::storage::v2;
namespace accessory = tavix::firmware::accessory::v1;

struct Layout {
  std::uint32_t bays = 4;        // disk slots of the console ("fwstorage.bays")
  std::uint32_t cache_slots = 2;  // SSD cache slots ("fwstorage.cacheSlots")
};
Layout LayoutOf(const boost::json::object& doc);

v2::DiskStateResponse DiskSlots(const boost::json::object& doc, const Sample* sample = nullptr);
v2::CacheSlotStateResponse CacheSlots(const boost::json::object& doc, const Sample* sample = nullptr);
v2::SpaceStateResponse Spaces(const boost::json::object& doc, const Sample* sample = nullptr);
accessory::PeripheralStateResponse Peripherals(const boost::json::object& doc, const Sample* sample = nullptr);

// The statistics message of a disk's or pool's figures: rates per second (kilobytes of
// 1,024 bytes) and the kilobytes read and written in all.
void FillIOStat(const Figures& figures, v2::IOStat& io);

// Applies a request's mask to each element of the response's one list field: paths name
// that field first ("slot.disk.info"); the list's own name alone keeps whole elements. A
// disk's identifier is always kept. An empty mask keeps everything; a path naming no field
// is an error.
[[nodiscard]] pellix::Status ApplyMask(const google::protobuf::FieldMask& mask, google::protobuf::Message& response);

}  // namespace tavsim::fwstorage
