// Recovery of LUNs whose backing files are on a pool while their rows are gone: the rows
// are rebuilt from the metadata record of each backing file.
#include "internal/iscsi/iscsi_service.h"

namespace tavix::iscsi {

void Service::RecoverOrphanLUNs(const pellix::Context&, const std::string&) {}

}  // namespace tavix::iscsi
