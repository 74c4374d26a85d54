#pragma once

// Two session sides over one lossy link for the tests of offers, claims and
// pulls: side a offers (an Offers store that serves every ClipGet, or stays
// silent), side b pulls; each has a real Inbox whose clipboard hooks reach
// the pair's claim table, and each answers the FileAck and FileResend of its
// own outgoing transfers with the real file sender.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/clipboard/offers.h"
#include "app/shared/clipboard/pull.h"
#include "app/shared/clipboard/xfer.h"
#include "app/shared/file_send/send.h"
#include "app/shared/files/inbox.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/task_set.h"
#include "base/short_names.h"
#include "testing/lossy_link.h"
#include "testing/spool_check.h"
#include "testing/ui_events.h"

namespace quillory::clipboard::testing_support {

namespace wire = quillory_core::service::wire;
namespace data = wire::data;
using quillory_testing::LossyLink;

struct PairOptions {
  LossyLink::Options link;
  fs::path saves;   // ordinary received files of both sides
  fs::path spool;
  bool serve = true;  // false: side a records ClipGet and answers nothing
  rt::Clock* clock = &rt::system_clock();  // the claim table's, the Inboxes' and the store's
  // The claim table of both sides' incoming transfers; null: one of the
  // pair's own on `clock`. The viewer clipboard's (Plays::transfers) for
  // pulls made through it.
  xfer::Slots* slots = nullptr;
};

class ClipPair {
 public:
  // `sends` sends side a's parts and both sides' answers reach it; it
  // outlives the runtime, whose tasks may still unwind a send after the
  // pair has gone.
  ClipPair(rt::Runtime& runtime, file_send::Service& sends, PairOptions o)
      : own_slots_(*o.clock),
        slots(o.slots ? *o.slots : own_slots_),
        sends_(&sends),
        options_(std::move(o)),
        tasks_(runtime.executor()) {
    link_.emplace(runtime.executor(), options_.link);
    offers.emplace(sends, runtime.executor(), *options_.clock);
    inbox_a_.emplace(inbox_env(runtime, link_->a_sender(), a_events));
    inbox_b_.emplace(inbox_env(runtime, link_->b_sender(), b_events));
    link_->start([this](wire::DataMsg m) { to_a(std::move(m)); }, [this](wire::DataMsg m) { to_b(std::move(m)); });
  }
  ~ClipPair() { link_.reset(); }

  rt::Sender<wire::DataMsg> a() const { return link_->a_sender(); }
  rt::Sender<wire::DataMsg> b() const { return link_->b_sender(); }

  // A pull on side b of offer `clip`.
  pull::Pull pull(std::uint32_t clip, std::uint64_t total = 0) {
    return pull::Pull{.tx = b(), .progress = nullptr, .total = total, .clip = clip, .slots = &slots};
  }

  // What side a has been asked, in order, with the claim table's stamp.
  struct Asked {
    data::ClipGet get;
    std::uint64_t at;
  };
  std::vector<Asked> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<data::ClipDone> done_at_b() const {
    std::lock_guard lock(mu_);
    return done_b_;
  }
  // Called with each ClipGet side a gets when it does not serve.
  std::function<void(const data::ClipGet&)> on_get;
  // Sees every message that reaches side a first (a scripted sender's
  // acknowledgements). Set both before any traffic.
  std::function<void(wire::DataMsg)> tap_a;
  // Sees every message that reaches side b, before b handles it.
  std::function<void(const wire::DataMsg&)> tap_b;

 private:
  xfer::Slots own_slots_;

 public:
  xfer::Slots& slots;
  std::optional<offers::Offers> offers;
  quillory_testing::UiEvents a_events;
  quillory_testing::UiEvents b_events;

 private:
  files::receive::InboxEnv inbox_env(rt::Runtime& runtime, rt::Sender<wire::DataMsg> tx,
                                     quillory_testing::UiEvents& events) {
    return files::receive::InboxEnv{
        .peer = "Desk",
        .emit = [&events](std::string_view n, std::string p) { events.add(n, std::move(p)); },
        .offer = [tx](wire::DataMsg m) mutable { (void)tx.try_send(std::move(m)); },
        .clipboard_seen = [this](std::uint32_t id,
                                 std::optional<std::uint64_t> bytes) { return slots.seen(id, bytes.value_or(0)); },
        .clipboard_claim = [this, tx](std::uint32_t id) -> std::shared_ptr<files::receive::Claim> {
          return slots.claim(tx, id);
        },
        .may_save = {},
        .announce_begin = true,
        .session_sid = std::nullopt,
        .save_dir = options_.saves,
        .spool = files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = options_.spool},
        .saves = &quillory_testing::save_limiter(),
        .limits = {},
        .executor = runtime.executor(),
        .clock = options_.clock,
    };
  }

  // The messages both sides handle alike: files in, acknowledgements of
  // their own sends.
  bool common(wire::DataMsg& m, files::receive::Inbox& inbox, rt::Sender<wire::DataMsg> tx) {
    return std::visit(quillory_base::Overload{
                          [&](data::FileBegin& b) { return inbox.on_begin(b), true; },
                          [&](data::FileChunk& c) { return inbox.on_chunk(std::move(c)), true; },
                          [&](data::FileEnd& e) { return inbox.on_end(e), true; },
                          [&](data::FileAck& a) {
                            return sends_->on_ack(tx, a.id, a.got, a.high, std::move(a.missing)), true;
                          },
                          [&](data::FileResend& r) {
                            std::lock_guard lock(mu_);
                            tasks_.reap();
                            tasks_.spawn(
                                [](file_send::Service* sends, rt::Sender<wire::DataMsg> tx,
                                   data::FileResend r, rt::Clock* c) -> boost::asio::awaitable<void> {
                                  (void)co_await sends->resend(std::move(tx), r.id, std::move(r.missing), *c);
                                }(sends_, tx, std::move(r), options_.clock),
                                "clip-resend");
                            return true;
                          },
                          [](auto&) { return false; },
                      },
                      static_cast<wire::DataMsg::variant&>(m));
  }

  void to_a(wire::DataMsg m) {
    if (tap_a) tap_a(m);
    if (common(m, *inbox_a_, a())) return;
    if (auto* get = std::get_if<data::ClipGet>(&m)) {
      {
        std::lock_guard lock(mu_);
        asked_.push_back(Asked{*get, slots.stamp()});
      }
      if (options_.serve) {
        offers->serve(a(), get->clip, get->index, get->xfer, nullptr, {});
      } else if (on_get) {
        on_get(*get);
      }
    }
  }
  void to_b(wire::DataMsg m) {
    if (tap_b) tap_b(m);
    if (common(m, *inbox_b_, b())) return;
    if (auto* done = std::get_if<data::ClipDone>(&m)) {
      std::lock_guard lock(mu_);
      done_b_.push_back(*done);
    }
  }

  file_send::Service* sends_;
  PairOptions options_;
  mutable std::mutex mu_;  // guards asked_, done_b_, tasks_
  std::vector<Asked> asked_;
  std::vector<data::ClipDone> done_b_;
  rt::TaskSet tasks_;
  std::optional<files::receive::Inbox> inbox_a_;
  std::optional<files::receive::Inbox> inbox_b_;
  std::optional<LossyLink> link_;  // last: it calls into everything above
};

}  // namespace quillory::clipboard::testing_support
