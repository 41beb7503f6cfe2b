/*
 * Sends requests straight to the handler that ProbesAndUI returns and reads the answers from a
 * recorder, so no socket is opened. Liveness is asked without a store. Readiness is asked in three
 * states in turn: no store, an open store, and the same store closed. The fixed bodies are
 * compared byte for byte, so they depend on the map's sorted keys and on the encoder's closing
 * newline.
 */
#include <gtest/gtest.h>

#include <map>

#include "panel/internal/api/api.h"
#include "panel/internal/http/server/recorder.h"
#include "panel/internal/store/store.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::health {
namespace {

using httpserver::NewTestRequest;
using httpserver::ResponseRecorder;

ResponseRecorder Serve(const httpserver::Handler& h, const std::string& method, const std::string& target) {
  auto r = NewTestRequest(method, target);
  ResponseRecorder w;
  h(w, r);
  return w;
}

TEST(HandlerTest, Liveness) {
  const auto w = Serve(ProbesAndUI({}, nullptr), "GET", "/healthz");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
}

TEST(HandlerTest, Readiness) {
  EXPECT_EQ(Serve(ProbesAndUI({}, nullptr), "GET", "/readyz").Body(),
            "{\"db\":\"unavailable\",\"status\":\"not_ready\"}\n");

  testutil::TempDir dir;
  auto st = store::Store::Open(base::Context(), dir.Join("panel.db"));
  ASSERT_TRUE(st) << st.error().Message();
  // One handler serves both requests below, so the change of answer shows that the store is pinged
  // anew for each probe.
  const auto h = ProbesAndUI({}, st->get());
  auto w = Serve(h, "GET", "/readyz");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"db\":\"ok\",\"status\":\"ok\"}\n");

  // Closing ends the database but leaves the object in place, so the probe still holds a store
  // pointer and gets past the null check; the 503 then comes from the failed ping.
  ASSERT_TRUE((*st)->Close());
  w = Serve(h, "GET", "/readyz");
  EXPECT_EQ(w.Code(), 503);
  auto body = base::json::Unmarshal<std::map<std::string, std::string>>(w.Body());
  ASSERT_TRUE(body) << w.Body();
  EXPECT_EQ((*body)["status"], "not_ready");
  EXPECT_NE((*body)["db"], "ok");
  EXPECT_FALSE((*body)["db"].empty()) << "the store's error text";
}

}  // namespace
}  // namespace vestrion::api::health
