// The "worker" thread: classifies, answers, decodes and forwards every
// received packet, and serves the session and forward requests of the web
// service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_hal.hpp"
#include "threadproxy.hpp"
#include "utils/http_client_pool.hpp"
#include "worker/forward.hpp"
#include "worker/pipeline.hpp"
#include "worker/rx_packet.hpp"
#include "worker/worker_context.hpp"

namespace velmarond {

// The whole road of one "newpkt" message: classification, pipeline, every
// forward in list order (UDP awaited, HTTP started without waiting; a failing
// forward holds up none of the others) and the report to "web". Lets no
// error escape; completes with null.
Future<Json> handleNewPkt(WorkerContextRef ctx, std::shared_ptr<HttpClientPool> pool, Json msg);

// The replies of "listForwards" and "listSession".
Json handleListForwards(const WorkerContext& ctx);
Json handleListSession(const WorkerContext& ctx);
// "addSession": a personalised session from a request; false (with the
// error's message logged) for a request that names no valid session. The
// same DevAddr with the same keys keeps the held session's counters; other
// keys start afresh. A session that cannot be stored fails (SqliteError)
// and changes nothing.
bool handleAddSession(WorkerContext& ctx, const Json& req);
// "deleteSession": nothing for an empty or missing "devAddr"; ValueError for
// a text that is not 8 hex digits.
void handleDeleteSession(WorkerContext& ctx, const Json& req);

// Every kFailureCountSweepMs (ctx's sleep), writes the counts of the
// forwards' failure lines whose window is over; never ends.
Future<void> writeFailureCounts(WorkerContextRef ctx);

// Registers the worker's actions in their order, making the HTTP client pool
// (three clients) on the way.
void registerWorkerActions(std::shared_ptr<ThreadProxy> proxy, WorkerContextRef ctx,
                           std::shared_ptr<HttpClientPool>& pool);

// The sessions kept across restarts, in the working directory beside the
// account store.
inline constexpr const char* kSessionStorePath = "velmarond-sessions.sqlite3";

// Start-up: asks "main" for the configuration, builds the context, restores
// the stored sessions under the configured ones, builds the forwards and
// registers the actions.
Future<void> workerMainAsync(std::shared_ptr<ThreadProxy> proxy,
                             std::string sessionStorePath = kSessionStorePath);

// The thread procedure; never returns.
[[noreturn]] void workerMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
