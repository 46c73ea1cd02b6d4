// The plugin set up for access check benchmarks: a generated snapshot of a
// chosen number of users and a session table holding a chosen number of
// sessions, built through the entry points and the login's own table
// operations. One world at a time; single-threaded.
#pragma once

#include <string>

struct mosquitto;

namespace bx_bench {

// The server identity the world's plugin runs with.
inline constexpr const char* world_server_id = "0a1b2c3d";

// The sessions that the benchmarked checks come from. They are the last
// records filled, and their users the last F lines of the file, so a
// lookup by scan would pass over every other record first.
enum class world_client { plain_user, publish_sid, scope_sid, no_session };

// Ends the previous world and starts the plugin with a snapshot of `users`
// users and `sessions` sessions (at least 3: the checked ones). False when
// the plugin could not start. Does nothing when that world is already up.
bool enter_world(int sessions, int users);
// Stops the plugin and removes the generated files.
void leave_world();

// The broker's handle of a checked client.
struct mosquitto* world_handle(world_client client);

// What the broker reports for a handle: the client id and username of the
// session filled for it (null for a handle without one).
const char* world_reported_client_id(const struct mosquitto* client);
const char* world_reported_username(const struct mosquitto* client);

// mosquitto_auth_acl_check for that client.
int world_check(world_client client, int access, const char* topic);
// The version 5 module's check for that client, as its access event calls
// it; the broker's code of the answer.
int world_ticked_check(world_client client, int access, const char* topic);

// Fills the session of handle `number` (below 65,536) as an accepted login
// does, under sessions_lock: claim, overwrite every field, stamp; the
// broker then reports the username for the handle. The plugin must be up.
void fill_session(int number, const std::string& username, const char* features, const char* scope_sid,
                  const char* publish_sid);

}  // namespace bx_bench
