#include "core/capture/wayland.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/video/video-event.h>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/capture/internal/pipeline_capture.h"
#include "core/pipeline/gst.h"

namespace quillory_core::capture {

using internal::CaptureFlags;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::capture");
  return log;
}

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;

ElementPtr ref(GstElement* e) { return ElementPtr(e ? GST_ELEMENT(gst_object_ref(e)) : nullptr); }

// Runs a state change on GStreamer's own thread pool. PipeWire's source can
// sit inside a state change for half a minute when its node does not
// negotiate, and nothing of ours may wait for that.
void set_state_async(GstElement* element, GstState state, std::function<void(GstStateChangeReturn)> done = {}) {
  struct Job {
    GstState state;
    std::function<void(GstStateChangeReturn)> done;
  };
  gst_element_call_async(
      element,
      [](GstElement* e, gpointer data) {
        auto* job = static_cast<Job*>(data);
        const GstStateChangeReturn r = gst_element_set_state(e, job->state);
        if (job->done) job->done(r);
      },
      new Job{state, std::move(done)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// Sets the pipeline to NULL (in the background) when a start attempt gives up on it.
class PipelineStartup {
 public:
  explicit PipelineStartup(ElementPtr pipeline) : pipeline_(std::move(pipeline)) {}
  PipelineStartup(PipelineStartup&&) noexcept = default;
  ~PipelineStartup() {
    if (pipeline_) set_state_async(pipeline_.get(), GST_STATE_NULL);
  }
  GstElement* get() const { return pipeline_.get(); }
  ElementPtr take() { return std::move(pipeline_); }

 private:
  ElementPtr pipeline_;
};

bool send_keyframe_request(GstElement* venc) {
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  return gst_element_send_event(venc, event);
}

std::string state_name(GstState state) {
  switch (state) {
    case GST_STATE_VOID_PENDING: return "VoidPending";
    case GST_STATE_NULL: return "Null";
    case GST_STATE_READY: return "Ready";
    case GST_STATE_PAUSED: return "Paused";
    case GST_STATE_PLAYING: return "Playing";
  }
  return "Unknown";
}

// The text of the first error waiting on the pipeline's bus, if any.
std::optional<std::string> first_bus_error(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  std::optional<std::string> text;
  while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* error = nullptr;
    gst_message_parse_error(msg, &error, nullptr);
    if (!text && error) text = error->message;
    if (error) g_error_free(error);
    gst_message_unref(msg);
    if (text) break;
  }
  gst_object_unref(bus);
  return text;
}

boost::asio::awaitable<void> watch_bus(ElementPtr pipeline, std::shared_ptr<CaptureFlags> flags, rt::Clock& clock) {
  GstBus* raw = gst_element_get_bus(pipeline.get());
  std::unique_ptr<GstBus, ObjectUnref> bus(raw);
  while (!flags->stop.load()) {
    while (GstMessage* msg =
               gst_bus_pop_filtered(bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &error, &debug);
        gchar* src = GST_MESSAGE_SRC(msg) ? gst_object_get_path_string(GST_MESSAGE_SRC(msg)) : nullptr;
        const std::string detail = debug ? fmt::format("Some({:?})", debug) : "None";
        logger()->error("wayland gst pipeline error: {} ({}) src={}", error ? error->message : "", detail,
                        src ? src : "");
        g_free(src);
        g_free(debug);
        if (error) g_error_free(error);
      } else {
        logger()->warn("wayland gst pipeline reached EOS");
      }
      gst_message_unref(msg);
      flags->failed.store(true);
    }
    co_await rt::sleep_for(clock, internal::kBusPoll);
  }
}

boost::asio::awaitable<void> tick_keyframes(ElementPtr venc, std::shared_ptr<CaptureFlags> flags, rt::Clock& clock) {
  auto next = clock.now();
  while (!flags->stop.load()) {
    co_await rt::sleep_until(clock, next);
    next += internal::kShortGopInterval;
    if (flags->stop.load()) break;
    if (flags->short_gop.load() && !flags->failed.load()) send_keyframe_request(venc.get());
  }
}

void spawn_watchers(rt::SharedTaskSet& watchers, GstElement* pipeline, GstElement* venc,
                    const std::shared_ptr<CaptureFlags>& flags, rt::Clock& clock) {
  watchers.spawn(watch_bus(ref(pipeline), flags, clock), "wayland bus watch");
  if (venc) watchers.spawn(tick_keyframes(ref(venc), flags, clock), "wayland key frames");
}

struct Attempt {
  ElementPtr pipeline;
  ElementPtr venc;
};

// Parses the description; the pipeline and its encoder, still stopped.
std::expected<Attempt, std::string> build(const std::string& description) {
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(description.c_str(), &error);
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    if (element) gst_object_unref(element);
    return std::unexpected("gst pipeline parse failed (are the GStreamer plugins installed?): " + text);
  }
  ElementPtr owned(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
  if (!owned || !GST_IS_PIPELINE(owned.get()))
    return std::unexpected(std::string("gst pipeline description did not build a pipeline"));
  ElementPtr venc(gst_bin_get_by_name(GST_BIN(owned.get()), "venc"));
  if (!venc)
    logger()->warn("wayland pipeline has no `venc` element — live bitrate/keyframe controls disabled");
  return Attempt{std::move(owned), std::move(venc)};
}

// Sets PLAYING and waits, on the blocking pool, at most kPlayingLimit for it.
boost::asio::awaitable<std::expected<void, std::string>> play(ElementPtr pipeline) {
  struct Change {
    std::mutex mu;  // guards result
    std::condition_variable cv;
    std::optional<GstStateChangeReturn> result;
  };
  auto change = std::make_shared<Change>();
  set_state_async(pipeline.get(), GST_STATE_PLAYING, [change](GstStateChangeReturn r) {
    std::lock_guard lock(change->mu);
    change->result = r;
    change->cv.notify_all();
  });
  auto wait = [change, pipeline = std::move(pipeline)]() -> std::expected<void, std::string> {
    const auto deadline = std::chrono::steady_clock::now() + internal::kPlayingLimit;
    std::optional<GstStateChangeReturn> r;
    {
      std::unique_lock lock(change->mu);
      change->cv.wait_until(lock, deadline, [&] { return change->result.has_value(); });
      r = change->result;
    }
    if (r == GST_STATE_CHANGE_FAILURE)
      return std::unexpected("gst pipeline could not start: " +
                             first_bus_error(pipeline.get()).value_or("the state change failed"));
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    GstStateChangeReturn waited = GST_STATE_CHANGE_ASYNC;
    if (r) {
      const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
      waited = gst_element_get_state(pipeline.get(), &current, &pending,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    } else {
      GST_OBJECT_LOCK(pipeline.get());
      current = GST_STATE(pipeline.get());
      GST_OBJECT_UNLOCK(pipeline.get());
    }
    if (r && waited != GST_STATE_CHANGE_FAILURE && current == GST_STATE_PLAYING) return {};
    std::string detail = first_bus_error(pipeline.get()).value_or("state " + state_name(current));
    return std::unexpected("gst pipeline failed to reach PLAYING (pipewire/portal node not ready?): " + detail);
  };
  co_return co_await rt::spawn_blocking(std::move(wait));
}

struct Obtained {
  Source source;
  std::uint32_t node_id;
  std::optional<std::string> restore_token;
};

boost::asio::awaitable<std::expected<Obtained, std::string>> obtain_source(StartRequest& request, rt::Clock& clock) {
  if (request.virtual_size) {
    auto mutter = co_await open_mutter_virtual(clock);
    if (mutter) co_return Obtained{std::move(mutter->source), mutter->node_id, std::move(request.restore_token)};
    logger()->info("no Mutter ScreenCast ({}): the portal makes the virtual screen", mutter.error());
  }
  auto portal = co_await open_portal(std::move(request.restore_token), request.virtual_size.has_value());
  if (!portal) co_return std::unexpected(portal.error());
  co_return Obtained{std::move(portal->source), portal->node_id, std::move(portal->restore_token)};
}

}  // namespace

namespace internal {

bool set_encoder_bitrate(GstElement* venc, std::uint32_t kbps) {
  if (!venc) return false;
  const std::uint32_t v = std::max<std::uint32_t>(kbps, 1);
  GObjectClass* klass = G_OBJECT_GET_CLASS(venc);
  if (g_object_class_find_property(klass, "bitrate")) {
    gst_util_set_object_arg(G_OBJECT(venc), "bitrate", fmt::format("{}", v).c_str());
    return true;
  }
  if (g_object_class_find_property(klass, "bps")) {
    const std::uint64_t bps = std::min<std::uint64_t>(std::uint64_t{v} * 1000, std::numeric_limits<std::uint32_t>::max());
    gst_util_set_object_arg(G_OBJECT(venc), "bps", fmt::format("{}", bps).c_str());
    return true;
  }
  return false;
}

PipelineCapture::PipelineCapture(std::optional<Source> source, GstElement* pipeline, GstElement* venc,
                                 rt::Clock& clock, boost::asio::any_io_executor executor)
    : source_(std::move(source)), pipeline_(pipeline), venc_(venc), clock_(clock), watchers_(std::move(executor)) {}

PipelineCapture::~PipelineCapture() {
  end_pipeline();
  if (source_) std::move(*std::exchange(source_, std::nullopt)).close_later();
  if (venc_) gst_object_unref(venc_);
  if (pipeline_) gst_object_unref(pipeline_);
}

void PipelineCapture::end_pipeline() {
  flags_->stop.store(true);
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

bool PipelineCapture::set_bitrate(std::uint32_t kbps) { return set_encoder_bitrate(venc_, kbps); }

void PipelineCapture::set_short_gop(bool on) { flags_->short_gop.store(on); }

bool PipelineCapture::request_keyframe() { return venc_ && send_keyframe_request(venc_); }

boost::asio::awaitable<void> PipelineCapture::stop() && {
  end_pipeline();
  if (source_) {
    Source source = std::move(*std::exchange(source_, std::nullopt));
    co_await std::move(source).close(clock_);
  }
  co_await watchers_.stop();
  if (venc_) gst_object_unref(std::exchange(venc_, nullptr));
  if (pipeline_) gst_object_unref(std::exchange(pipeline_, nullptr));
}

boost::asio::awaitable<std::expected<Started, std::string>> start(StartRequest request, rt::Clock& clock) {
  GError* init_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_error)) {
    std::string text = init_error ? init_error->message : "unknown error";
    if (init_error) g_error_free(init_error);
    co_return std::unexpected("GStreamer did not start: " + text);
  }
  auto obtained = co_await obtain_source(request, clock);
  if (!obtained) co_return std::unexpected(obtained.error());
  SessionCloseGuard guard(std::move(obtained->source));
  const std::optional<int> fd = guard.get()->pipewire_fd();

  std::string last_error = "wayland capture start failed";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) co_await rt::sleep_for(clock, kRetryStep * attempt);
    const auto size = attempt < kAttempts - 1 ? request.virtual_size : std::nullopt;
    const std::string description =
        pipeline::gst::wayland_pipeline(fd, obtained->node_id, request.encoder, request.host, request.port, size);
    logger()->debug("wayland pipeline attempt={} description={}", attempt, description);
    auto built = build(description);
    std::expected<void, std::string> played;
    std::optional<PipelineStartup> startup;
    if (built) {
      startup.emplace(std::move(built->pipeline));
      played = co_await play(ref(startup->get()));
    } else {
      played = std::unexpected(built.error());
    }
    if (played) {
      ElementPtr pipeline = startup->take();
      GstElement* venc = built->venc.release();
      const auto ex = co_await boost::asio::this_coro::executor;
      auto cap = std::make_unique<PipelineCapture>(guard.take(), pipeline.release(), venc, clock, ex);
      spawn_watchers(cap->watchers(), cap->pipeline(), cap->encoder(), cap->flags(), clock);
      co_return Started{std::move(cap), std::move(obtained->restore_token)};
    }
    startup.reset();
    logger()->warn("gst pipeline start failed, retrying: {} attempt={}", played.error(), attempt);
    last_error = played.error();
  }
  co_return std::unexpected(last_error);
}

}  // namespace internal

boost::asio::awaitable<std::expected<Started, std::string>> start(StartRequest request) {
  co_return co_await internal::start(std::move(request), rt::system_clock());
}

}  // namespace quillory_core::capture
