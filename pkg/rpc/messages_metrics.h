// Request and response records of the Metrics handler group, the agent methods for resource metrics of
// accounts. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// The figures of a sample, as Unmeasured names those the host could not read.
inline constexpr std::string_view kFigureCPU = "cpu";
inline constexpr std::string_view kFigureMemory = "memory";
inline constexpr std::string_view kFigureIO = "io";
inline constexpr std::string_view kFigureDisk = "disk";
inline constexpr std::string_view kFigureTraffic = "traffic";

// ResourceSample: the counters of one account at the moment of sampling. A figure the host
// has no source for (no slice, quota or traffic counter of the account) reads 0 and is named
// in Unmeasured, so that a 0 is never taken for a measurement.
struct ResourceSample {
  uint32_t UID = 0;
  int64_t CPUUsecTotal = 0;
  int64_t MemBytes = 0;
  int64_t IOReadBytes = 0;
  int64_t IOWriteBytes = 0;
  int64_t DiskBytes = 0;
  int64_t BWOutBytes = 0;
  std::vector<std::string> Unmeasured;  // kFigure* names, in that order

  friend bool operator==(const ResourceSample&, const ResourceSample&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &ResourceSample::UID), Field("cpu_usec_total", &ResourceSample::CPUUsecTotal),
        Field("mem_bytes", &ResourceSample::MemBytes), Field("io_read_bytes", &ResourceSample::IOReadBytes),
        Field("io_write_bytes", &ResourceSample::IOWriteBytes),
        Field("disk_bytes", &ResourceSample::DiskBytes), Field("bw_out_bytes", &ResourceSample::BWOutBytes),
        Field("unmeasured", &ResourceSample::Unmeasured, base::json::kOmitEmpty));
  }
};

// GetResourceMetrics: samples the resource counters of the given accounts.
struct GetResourceMetricsReq {
  std::vector<uint32_t> UIDs;

  friend bool operator==(const GetResourceMetricsReq&, const GetResourceMetricsReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uids", &GetResourceMetricsReq::UIDs));
  }
};

struct GetResourceMetricsResp {
  std::vector<ResourceSample> Samples;

  friend bool operator==(const GetResourceMetricsResp&, const GetResourceMetricsResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("samples", &GetResourceMetricsResp::Samples));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_metrics_json.cpp.
#define VESTRION_RPC_METRICS_RECORDS(X)   \
  X(vestrion::rpc::ResourceSample)        \
  X(vestrion::rpc::GetResourceMetricsReq) \
  X(vestrion::rpc::GetResourceMetricsResp)
VESTRION_RPC_METRICS_RECORDS(VESTRION_JSON_EXTERN)
