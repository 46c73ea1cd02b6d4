// The access check's entry and the plugin's binding of the decision view:
// snapshot questions run under snapshot_lock, one hold each, after the
// refresh when the decision asks for it; feature questions look the client's
// live session up under sessions_lock. The entry itself allocates nothing.
// A denial that is logged is decided a second time with a step recorder.
// Each session caches its last few answers (session/decision_cache.h): a
// check whose key, session generation, snapshot generation and identity
// generation match a cached answer returns it after the same refresh and
// client binding test, without deciding. The version 5 module's check
// (ticked_access_check) leaves the refresh to the tick and the binding to
// the broker's events, and so only looks its session and cache up.
#include "plugin/access_check.h"

#include <type_traits>

#include "acl/decision_view.h"
#include "authsvc/server_identity.h"
#include "grants/feature_check.h"
#include "log/deciding_step.h"
#include "log/event_lines.h"
#include "platform/clock.h"
#include "plugin/broker_client.h"
#include "plugin/broker_codes.h"
#include "plugin/metrics_binding.h"
#include "plugin/plugin_state.h"
#include "plugin/snapshot_binding.h"
#include "plugin/upkeep_hint.h"
#include "session/session_table.h"
#include "snapshot/snapshot_refresh.h"

namespace bx {
namespace {

// `context` points to the load slice of the check's module.
void visit_plugin_snapshot(void* context, bool refresh_first, snapshot_question question, void* question_context) {
    if (refresh_first) refresh_plugin_snapshot(true, *static_cast<const uint64_t*>(context));
    lock_guard hold(g_plugin.snapshot_lock);
    question(g_plugin.snapshot, question_context);
}

// The snapshot in force, without a refresh: for the second run that
// explains a denial, which must not reload or revoke again.
void visit_plugin_snapshot_as_is(void*, bool, snapshot_question question, void* question_context) {
    lock_guard hold(g_plugin.snapshot_lock);
    question(g_plugin.snapshot, question_context);
}

// A denial to be logged: the decision is run again with a recorder of its
// deciding step, and that run's answer is the one given, so the line always
// explains the answer the broker gets. Between the two runs a reload may
// have changed the snapshot or the session may have gone; the second run
// then decides on the newer state, as a check a moment later would. Only
// denials pay for it, and only those the flood guard lets out; out of line,
// so its buffers stay off the stack of every check.
[[gnu::noinline]] bool explain_denial(decision_view view, const client_report& broker) {
    if (!begin_log_line(g_plugin.log, tick_ms())) return false;
    deciding_step kept;
    const step_recorder recorder = deciding_step_recorder(kept);
    view.recorder = &recorder;
    view.snapshot = {visit_plugin_snapshot_as_is, nullptr};
    if (decide_access(view)) return true;
    const char* session_user = view.session != nullptr ? view.session->username : nullptr;
    const client_facts client{broker.has_username ? broker.username : session_user,
                              broker.has_client_id ? broker.client_id : nullptr, nullptr};
    log_line line;
    describe_access_denied(line, view.access, client, kept, g_plugin.options.snapshot_path, view.topic);
    write_log_line(g_plugin.log, log_level::notice, line);
    return false;
}

bool holds_feature(void* client, const char* feature_name) { return live_session_holds(client, feature_name); }

}  // namespace

bool live_session_holds(const void* client, const char* feature_name) {
    lock_guard hold(g_plugin.sessions_lock);
    const client_session* session = find_session(g_plugin.sessions, client);
    return session != nullptr && features_hold(session->features, feature_name);
}

namespace {

// What a check brings to the decision when its session's cache had no
// answer.
struct uncached_check {
    access_kind access;
    const void* client;
    const char* topic;
    // What the broker reported, or null when the check did not ask (the
    // version 5 module): asked here only for a denial's log line.
    const client_report* broker;
    decision_key key;
    bool server_id_copied;
    bool logs_denials;
    // How long a refresh the decision asks for may work on a load.
    const uint64_t* load_slice;
};

// The load slices a check hands its decision: the module that decides
// logins at once steps a load from its checks; the version 5 module loads
// from its tick only.
constexpr uint64_t check_slice = check_load_slice_us;
constexpr uint64_t tick_only = no_load_slice_us;

// Decides a check the cache could not answer, caches the answer in the
// session the probe found, counts it and explains a logged denial.
bool decide_uncached(uncached_check check, char (&server_id)[32], const session_probe& probe,
                                       const session_copy& session) {
    // The answer is kept under the generation of the identity it is
    // decided with.
    if (!check.server_id_copied) {
        check.key.identity_generation = copy_server_id(g_plugin.identity, g_plugin.server_id_lock, server_id);
    }
    const decision_view view{check.topic,
                             check.access,
                             probe.has_session ? &session : nullptr,
                             server_id,
                             &g_plugin.options.protected_prefixes,
                             {visit_plugin_snapshot, const_cast<uint64_t*>(check.load_slice)},
                             {holds_feature, const_cast<void*>(check.client)},
                             nullptr};
    const bool allowed = decide_access(view);
    if (probe.has_session && decision_key_cached(check.key) && (allowed || !check.logs_denials)) {
        lock_guard hold(g_plugin.sessions_lock);
        remember_decision(g_plugin.sessions, probe, check.key, allowed);
    }
    if (allowed || !check.logs_denials) {
        count_check(g_plugin.metrics, check.access, allowed);
        return allowed;
    }
    const client_report broker = check.broker != nullptr ? *check.broker : report_client(check.client);
    const bool explained_allowed = explain_denial(view, broker);
    count_check(g_plugin.metrics, check.access, explained_allowed);
    return explained_allowed;
}

// A check the session's cache did not answer at once: the session is
// probed again under a hold of its own (the quick path changed nothing),
// and the answer decided when the probe finds none cached.
[[gnu::noinline]] bool check_uncached(const uncached_check& check, char (&server_id)[32]) {
    const client_report unasked{};
    session_copy session;  // read only when the client has a session
    session_probe probe;
    {
        lock_guard hold(g_plugin.sessions_lock);
        // Also stamps the session, so checks count as use for the table's
        // reuse.
        probe = probe_session(g_plugin.sessions, check.client, check.broker != nullptr ? *check.broker : unasked,
                              check.key, !check.logs_denials, session);
    }
    if (probe.cached) {
        count_cached_check(g_plugin.metrics, check.access, probe.allowed);
        return probe.allowed;
    }
    return decide_uncached(check, server_id, probe, session);
}

// The quick test of refresh_plugin_snapshot_at: a poll due, a load under
// way or revocations waiting.
inline void keep_snapshot_at(uint64_t now, uint64_t load_slice) {
    if (snapshot_refresh_due(g_plugin.refresh, now) || g_plugin.refresh.queue_filled.load(std::memory_order_acquire)) {
        refresh_plugin_snapshot_at(now, true, load_slice);
    }
}

// The cache's answer under one hold of sessions_lock, the session stamped;
// false when the quick path cannot answer. A denial the log explains is
// decided afresh, so its line tells the deciding step as before; the log's
// setting is read only for a cached denial.
template <typename Report>
inline bool cached_answer(const void* client, const Report& broker, const decision_key& key, bool* allowed) {
    lock_guard hold(g_plugin.sessions_lock);
    return answer_from_cache(g_plugin.sessions, client, broker, key, [] { return !logs_refusals(g_plugin.log); },
                             allowed);
}

// A version 4 check the quick path could not answer, or whose identity is
// due for a refresh: the identity is refreshed and copied when due, and the
// key is built again here, so the quick path keeps it in registers.
// Generations read later are no older, and an answer is still cached under
// generations no newer than the state it is decided from. `reported` is
// what the broker reported about the client, or null when the quick path
// did not ask: the broker is asked here.
[[gnu::noinline]] bool access_check_uncached(access_kind access, const void* client, const char* topic,
                                             const client_report* reported, identity_upkeep upkeep, uint64_t now) {
    const client_report broker = reported != nullptr ? *reported : report_client(client);
    char server_id[32];
    bool server_id_copied = false;
    uint64_t identity_generation = 0;
    if (upkeep == identity_upkeep::fetched_elsewhere) {
        identity_generation = server_id_generation(g_plugin.identity);
    } else if (!identity_quiet_at(g_plugin.identity, now, &identity_generation)) {
        identity_generation = refresh_and_copy_server_id(g_plugin.options.endpoint, g_plugin.identity,
                                                         g_plugin.server_id_lock, server_id);
        server_id_copied = true;
        settle_upkeep_hint();
    }
    const decision_key key = make_decision_key(topic, static_cast<uint8_t>(access),
                                               g_plugin.snapshot_generation.load(std::memory_order_acquire),
                                               identity_generation);
    const uint64_t* load_slice = upkeep == identity_upkeep::fetched_elsewhere ? &tick_only : &check_slice;
    return check_uncached({access, client, topic, &broker, key, server_id_copied, logs_refusals(g_plugin.log),
                           load_slice},
                          server_id);
}

// The upkeep of a version 4 check whose tick the hint does not call quiet:
// the metrics and the snapshot, each when due, then the identity's quick
// test, after which the hint is settled again. False when the identity is
// unknown or due for a refresh: the way that decides refreshes it.
[[gnu::noinline]] bool keep_up_at(uint64_t now, uint64_t* identity_generation) {
    publish_metrics_if_due(now);
    keep_snapshot_at(now, check_slice);
    if (!identity_quiet_at(g_plugin.identity, now, identity_generation)) return false;
    settle_upkeep_hint();
    return true;
}

// The check that reads the clock, keeps the snapshot and the identity, and
// binds its session to the client the broker reports. `broker` is that
// report, or a function returning it: the plugin's entry asks the broker
// only when a cached answer has a session to bind, so the report's fields
// stay in registers and a check the cache cannot answer asks on its slow
// way.
template <typename Report>
inline bool checked_access(access_kind access, const void* client, const char* topic, const Report& broker,
                           identity_upkeep upkeep) {
    constexpr bool asks_broker = std::is_invocable_r_v<client_report, const Report&>;
    const client_report* reported = nullptr;
    if constexpr (!asks_broker) reported = &broker;
    const uint64_t now = tick_ms();
    // The identity's text is only needed to decide. While it is known and
    // no refresh is due, its generation is read without the lock and the
    // copy waits for a check the cache cannot answer; a refresh due is
    // made on the way that decides.
    uint64_t identity_generation = 0;
    if (upkeep == identity_upkeep::fetched_elsewhere) {
        // The tick loads, keeps the identity and publishes; the checks
        // still carry out queued revocations.
        keep_snapshot_at(now, tick_only);
        identity_generation = server_id_generation(g_plugin.identity);
    } else if (upkeep_quiet_at(now)) {
        identity_generation = server_id_generation(g_plugin.identity);
    } else if (!keep_up_at(now, &identity_generation)) {
        return access_check_uncached(access, client, topic, reported, upkeep, now);
    }
    // Read after the refresh and before anything is decided: an answer is
    // cached under generations no newer than the state it was decided from.
    const decision_key key = make_decision_key(topic, static_cast<uint8_t>(access),
                                               g_plugin.snapshot_generation.load(std::memory_order_acquire),
                                               identity_generation);
    bool allowed = false;
    if (cached_answer(client, broker, key, &allowed)) {
        count_cached_check(g_plugin.metrics, access, allowed);
        return allowed;
    }
    return access_check_uncached(access, client, topic, reported, upkeep, now);
}

}  // namespace

bool access_check(access_kind access, const void* client, const char* topic, const client_report& broker,
                  identity_upkeep upkeep) {
    return checked_access(access, client, topic, broker, upkeep);
}

int broker_access_result(int access, const void* client, const char* topic) {
    access_kind kind{};
    // A check without a topic, or of a kind the plugin does not know, is
    // denied at once, without asking the broker.
    if (topic == nullptr || !access_kind_from_broker(access, &kind)) return result_access_denied;
    const auto ask_broker = [client] { return report_client(client); };
    return access_result(checked_access(kind, client, topic, ask_broker, identity_upkeep::fetch_in_check));
}

namespace {

// The tick polls the snapshot, carries out revocations and keeps the
// identity; the check reads the generations in force. The topic is
// measured first, so the call leaves fewer values to keep across it.
inline decision_key ticked_decision_key(access_kind access, const char* topic, size_t topic_length) {
    return decision_key{topic, topic_length, static_cast<uint8_t>(access),
                        g_plugin.snapshot_generation.load(std::memory_order_acquire),
                        server_id_generation(g_plugin.identity)};
}

// A version 5 check the quick path could not answer. The key is built
// again here from the topic's length, so the quick path keeps it in
// registers; generations read later are no older, and an answer is still
// cached under generations no newer than the state it is decided from.
[[gnu::noinline]] bool ticked_check_uncached(access_kind access, const void* client, const char* topic,
                                             size_t topic_length) {
    const decision_key key = ticked_decision_key(access, topic, topic_length);
    char server_id[32];
    return check_uncached({access, client, topic, nullptr, key, false, logs_refusals(g_plugin.log), &tick_only},
                          server_id);
}

// The answer after a quick one that left a waiter on sessions_lock to wake.
[[gnu::noinline]] int ticked_result_after_wake(int result) noexcept {
    g_plugin.sessions_lock.wake_waiter();
    return result;
}

// What the quick path could not answer, after the wake it owes, if any.
[[gnu::noinline]] int ticked_result_uncached(access_kind access, const void* client, const char* topic,
                                             size_t topic_length, bool owes_wake) noexcept {
    if (owes_wake) g_plugin.sessions_lock.wake_waiter();
    return access_result(ticked_check_uncached(access, client, topic, topic_length));
}

// The version 5 module's check. Its quick path calls nothing, so it saves
// no registers for a call: the topic is measured inline, sessions_lock is
// taken only when it is free at once, and every other way (the lock held
// by another thread, no cached answer, a waiter to wake) ends in a tail
// call. The way that decides probes the session again under a hold that
// waits, so a contended lock changes no answer.
inline int ticked_result(access_kind access, const void* client, const char* topic) noexcept {
    const size_t topic_length = cached_topic_length(topic);
    // A topic the cache does not take is decided at once.
    if (topic_length - 1 > cached_topic_max - 1) [[unlikely]] {
        return ticked_result_uncached(access, client, topic, topic_length, false);
    }
    // The broker tells of every client that leaves (its disconnect and
    // offline events drop the session), so a session found under the
    // handle is the client's own: no report to compare it with.
    bool allowed = false;
    bool answered = false;
    bool owes_wake = false;
    {
        quick_lock_guard hold(g_plugin.sessions_lock);
        if (hold.held()) {
            // The generations are read once the record is found, so fewer
            // values live across the index's look-up.
            const auto key = [=] { return ticked_decision_key(access, topic, topic_length); };
            answered = answer_from_cache(g_plugin.sessions, client, client_report{}, key,
                                         [] { return !logs_refusals(g_plugin.log); }, &allowed);
            // Counted under the hold, so the answer is all that outlives it.
            if (answered) count_cached_check(g_plugin.metrics, access, allowed);
            owes_wake = hold.leave();
        }
    }
    if (!answered) return ticked_result_uncached(access, client, topic, topic_length, owes_wake);
    const int result = access_result(allowed);
    if (owes_wake) return ticked_result_after_wake(result);
    return result;
}

}  // namespace

bool ticked_access_check(access_kind access, const void* client, const char* topic) {
    return ticked_result(access, client, topic) == result_success;
}

int ticked_access_result(access_kind access, const void* client, const char* topic) {
    return ticked_result(access, client, topic);
}

}  // namespace bx
