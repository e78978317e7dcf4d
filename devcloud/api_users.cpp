// Log-in, token information and the users' own records.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "api.h"
#include "crypto.h"
#include "files.h"
#include "rate_limits.h"

namespace devcloud {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each password tried costs a slow hash: failed log-ins hold back further attempts of their user and of the
// address they came from, so that guessing from one address does not hold back a user elsewhere. A correct
// password waits out the same back-off, or guessing would go on. Over all addresses together, failures are
// bounded too (well above what one address is let through): guessing from many addresses at once cannot
// keep every processor hashing.
Backoff& userAttempts() {
  // Built on the first call, once even if several threads arrive together. Every later call
  // returns the same object, so attempts handled on different threads are counted in one place.
  static Backoff attempts(5, milliseconds(500), seconds(8), 1);
  return attempts;
}
Backoff& addressAttempts() {
  static Backoff attempts(20, milliseconds(100), seconds(2), 2, 16);
  return attempts;
}
RateLimit& failedLogIns() {
  // Asked and charged with the empty key, so there is one count for all users and addresses. Only
  // failures are charged: login asks for the wait beforehand and takes a slot once the attempt has
  // failed.
  static RateLimit limit(64, seconds(1));
  return limit;
}
// Password-reset mails: one a minute for an address (known or not, so the answer tells nothing), thirty a
// minute in all.
RateLimit& resetsByAddress() {
  static RateLimit limit(1, seconds(60));
  return limit;
}
RateLimit& resets() {
  static RateLimit limit(30, seconds(60));
  return limit;
}

// A held-back attempt is answered after a moment (half its wait, at most 200 ms), so a crowd of connections
// that tries again at once sends a request now and then instead of keeping the processors busy with
// answers; at most 128 attempts are held so at once, the rest answered at once.
[[noreturn]] void refuseAttempt(const std::string& why, long long waitMillis) {
  // fetch_add returns the count before this call, so callers that see 0 to 127 sleep and one that
  // sees 128 goes on at once. Callers that do not sleep are counted as well, which is why the
  // subtraction below is unconditional. A wait of 300 ms is held for 150 ms, one of 8000 ms for
  // 200 ms; the message names the full wait.
  static std::atomic<int> held{0};
  if (held.fetch_add(1) < 128) std::this_thread::sleep_for(milliseconds(std::min(waitMillis / 2, 200LL)));
  held.fetch_sub(1);
  throw ApiError(429, why + "; try again in " + std::to_string(waitMillis) + " ms");
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of UTF-8 text can be where char is signed. Results serve as keys of
// the limits; the database is asked with the text as the client sent it.
std::string folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The iteration count is kept with each hash and used again when checking, so a changed
// kPasswordIterations leaves passwords stored earlier usable.
struct PasswordHash {
  std::string salt;  // hex
  std::string hash;  // hex
  long long iterations = kPasswordIterations;
};

PasswordHash hashPassword(const std::string& password) {
  PasswordHash result;
  // The raw bytes go into the hash and only their hex form is stored, so passwordMatches has to
  // decode the salt before hashing again.
  const std::string salt = randomBytes(16);
  result.salt = toHex(salt);
  result.hash = toHex(pbkdf2(password, salt, kPasswordIterations));
  return result;
}

// Reads two digits per byte: "0aff" becomes the bytes 0x0a and 0xff. A single digit left at the
// end is ignored, and empty text gives no bytes. Meant for text written by toHex.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16));
  }
  return bytes;
}

bool passwordMatches(const std::string& password, const PasswordHash& stored) {
  const std::string computed = toHex(pbkdf2(password, fromHex(stored.salt), static_cast<int>(stored.iterations)));
  return constantTimeEqual(computed, stored.hash);
}

// The column name becomes part of the SQL text, so it must be a constant of the code and never
// come from a request; the value is bound as a parameter. The transaction ends before returning,
// so callers do their slow hashing outside it.
std::optional<std::pair<std::string, PasswordHash>> findCredentials(Store& store, const std::string& column,
                                                                    const std::string& value) {
  auto rows = store.transaction(
      [&] { return store.query("SELECT id, salt, hash, iterations FROM users WHERE " + column + "=?", {value}); });
  if (rows.empty()) return std::nullopt;
  return std::make_pair(rows[0].text(0), PasswordHash{rows[0].text(1), rows[0].text(2), rows[0].integer(3)});
}

// Opens no transaction of its own: callers run it in theirs, so that the list fits whatever else
// they read. A user without memberships gets an empty array, not an error.
Json accountsOfUser(Store& store, const std::string& userId) {
  Json accounts = newArray();
  auto rows = store.query(
      "SELECT accounts.id, accounts.name, members.role FROM members JOIN accounts ON accounts.id = members.account_id "
      "WHERE members.user_id=? ORDER BY members.rowid",
      {userId});
  for (const Row& row : rows) {
    Json account = newObject();
    putString(account.get(), "id", row.text(0));
    putString(account.get(), "name", row.text(1));
    putString(account.get(), "role", row.text(2));
    // release() hands the object over to the array, which frees it along with itself. Keeping
    // ownership here as well would free it twice.
    cJSON_AddItemToArray(accounts.get(), account.release());
  }
  return accounts;
}

// Callers run this inside their transaction, after any change, so the answer shows the record as
// just written. A user whose row is gone gives 404, which also covers an UPDATE that matched no
// row.
Json userDocument(Store& store, const std::string& userId) {
  auto rows = store.query("SELECT id, email, terms, attributes, created FROM users WHERE id=?", {userId});
  if (rows.empty()) throw ApiError(404, "No user " + userId);
  Json user = newObject();
  putString(user.get(), "id", rows[0].text(0));
  putString(user.get(), "email", rows[0].text(1));
  putBool(user.get(), "termsAndConditions", rows[0].integer(2) != 0);
  // Attributes are stored as JSON text and parsed again here, so the client receives a nested
  // object instead of a quoted string.
  put(user.get(), "attributes", parseStored(rows[0].text(3)));
  putNumber(user.get(), "created", static_cast<double>(rows[0].integer(4)));
  put(user.get(), "accounts", accountsOfUser(store, userId));
  return user;
}

// Users act only on their own record.
const std::string& requireSelf(Call& call) {
  const std::string& userId = call.param("user_id");
  if (userId != call.caller.userId) throw ApiError(403, "You may act only on your own user");
  return userId;
}

// The id may be left out of the body; only one that contradicts the URL is refused.
void checkBodyId(const cJSON* body, const std::string& userId) {
  auto id = optionalString(body, "id");
  if (id && *id != userId) throw ApiError(400, "Member \"id\" does not match the user of the URL");
}

std::string requiredPassword(const cJSON* body, const char* name) {
  const std::string password = requiredString(body, name);
  // Counts bytes, not characters: 1024 pass and 1025 are refused, so text with multi-byte
  // characters reaches the limit with fewer characters.
  if (password.size() > 1024) throw ApiError(400, std::string("Member \"") + name + "\" is too long");
  return password;
}

void replyMessage(Call& call, int status, const char* message) {
  Json answer = newObject();
  putString(answer.get(), "message", message);
  call.reply(status, answer.get());
}

}  // namespace

// The plain token exists only in the return value; the table holds its SHA-256 digest, so a lost
// token cannot be read back and has to be replaced. Run it inside a transaction, as login does, so
// that clearing and inserting take effect together.
std::string issueToken(Call& call, const char* kind, const std::string& userId, const std::string& accountId,
                       const std::string& deviceId, long long lifetimeSeconds) {
  const std::string token = newToken();
  const long long now = nowSeconds();
  // Clears out expired tokens of all users whenever one is issued. A token with expires 1000 is
  // still kept at second 999 and removed from second 1000 on.
  call.store.run("DELETE FROM tokens WHERE expires <= ?", {now});
  call.store.run("INSERT INTO tokens(hash, kind, user_id, account_id, device_id, expires) VALUES(?,?,?,?,?,?)",
                 {toHex(sha256(token)), std::string(kind), userId, accountId, deviceId, now + lifetimeSeconds});
  return token;
}

std::string requiredId(const cJSON* object, const char* name) {
  const std::string value = requiredString(object, name);
  if (value.size() > 255) throw ApiError(400, std::string("Member \"") + name + "\" is too long");
  // The loop variable must be unsigned: as signed char, bytes from 0x80 up would be negative, fall
  // below 0x20 and make all non-ASCII UTF-8 text count as control characters.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) throw ApiError(400, std::string("Member \"") + name + "\" holds a control character");
  }
  return value;
}

// Checks only the rough shape, on top of the length and control character rules of requiredId:
// exactly one @ with something on both sides, and no space. "a@b" passes; "@b", "a@", "a@b@c" and
// "a b@c" do not.
std::string requiredEmail(const cJSON* object, const char* name) {
  const std::string email = requiredId(object, name);
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size() || email.find('@', at + 1) != std::string::npos ||
      email.find(' ') != std::string::npos) {
    throw ApiError(400, std::string("Member \"") + name + "\" is not an e-mail address");
  }
  return email;
}

void login(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string username = requiredString(body.get(), "username");
  const std::string password = requiredPassword(body.get(), "password");
  const std::string user = folded(username);
  // The folded name is the key, so varying upper and lower case does not start a fresh count. Each
  // begin that lets the attempt through must be closed exactly once, by abandon if no password
  // gets tried or by end with the outcome.
  if (const long long wait = userAttempts().begin(user)) refuseAttempt("Too many failed log-ins for this user", wait);
  if (const long long wait = addressAttempts().begin(call.peer)) {
    userAttempts().abandon(user);
    refuseAttempt("Too many failed log-ins from this address", wait);
  }
  // Only asks and takes nothing, so a correct log-in uses up none of the shared allowance. Both
  // back-offs have begun by now and are abandoned on refusal. The wait is in seconds,
  // refuseAttempt expects milliseconds: 1 becomes 1000.
  if (const long long wait = failedLogIns().wait("")) {
    userAttempts().abandon(user);
    addressAttempts().abandon(call.peer);
    refuseAttempt("Too many failed log-ins at the moment", wait * 1000);
  }
  bool matches = false;
  std::optional<std::pair<std::string, PasswordHash>> credentials;
  try {
    credentials = findCredentials(call.store, "email", username);
    // An unknown user costs the same hashing as a known one, so timing does not tell which names exist.
    static const PasswordHash unknown = hashPassword(newToken());
    // The hashing must stay on the left of &&: with credentials tested first, an unknown user
    // would skip it and be answered faster. The test on the right keeps a match against the
    // placeholder hash from ever counting as a log-in.
    matches = passwordMatches(password, credentials ? credentials->second : unknown) && credentials;
  } catch (...) {
    // An error on the way, such as a failing query, counts as a failed attempt, so both back-offs
    // are closed on this path too.
    userAttempts().end(user, false);
    addressAttempts().end(call.peer, false);
    failedLogIns().take("");
    throw;
  }
  userAttempts().end(user, matches);
  addressAttempts().end(call.peer, matches);
  if (!matches) failedLogIns().take("");
  // Unknown user and wrong password share one message, so the answer does not tell which it was.
  if (!matches) throw ApiError(401, "Invalid username or password");
  const std::string token = call.store.transaction(
      [&] { return issueToken(call, "user", credentials->first, "", "", call.settings.userTokenSeconds); });
  Json answer = newObject();
  putString(answer.get(), "token", token);
  call.reply(200, answer.get());
}

void tokenInfo(Call& call) {
  Json answer = call.store.transaction([&] {
    Json payload = newObject();
    // Sent as a decimal string, not as a JSON number.
    putString(payload.get(), "exp", std::to_string(call.caller.expires));
    putString(payload.get(), "sub", call.caller.userId);
    put(payload.get(), "accounts", accountsOfUser(call.store, call.caller.userId));
    Json info = newObject();
    putString(info.get(), "type", "user");
    put(info.get(), "payload", std::move(payload));
    return info;
  });
  call.reply(200, answer.get());
}

void meInfo(Call& call) {
  Json user = call.store.transaction([&] { return userDocument(call.store, call.caller.userId); });
  call.reply(200, user.get());
}

void createUser(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string email = requiredEmail(body.get(), "email");
  const std::string password = requiredPassword(body.get(), "password");
  const bool terms = optionalBool(body.get(), "termsAndConditions").value_or(false);
  // Hashing is slow on purpose, so it is done before the transaction starts and does not prolong
  // it.
  const PasswordHash hash = hashPassword(password);
  Json user = call.store.transaction([&] {
    // Check and insert belong in one transaction: apart, two requests for the same address could
    // both find it free.
    if (!call.store.query("SELECT 1 FROM users WHERE email=?", {email}).empty()) {
      throw ApiError(409, "A user with this e-mail address exists already");
    }
    const std::string id = newId();
    // Attributes start as "{}", so that userDocument has a valid object to parse. The creation
    // time is in milliseconds, unlike the expiry times of tokens and resets, which are in seconds.
    call.store.run(
        "INSERT INTO users(id, email, salt, hash, iterations, terms, attributes, created) VALUES(?,?,?,?,?,?,?,?)",
        {id, email, hash.salt, hash.hash, hash.iterations, terms ? 1LL : 0LL, std::string("{}"), nowMillis()});
    return userDocument(call.store, id);
  });
  call.reply(201, user.get());
}

void getUser(Call& call) {
  const std::string& userId = requireSelf(call);
  Json user = call.store.transaction([&] { return userDocument(call.store, userId); });
  call.reply(200, user.get());
}

void updateUserAttributes(Call& call) {
  const std::string& userId = requireSelf(call);
  Json body = call.json();
  requireObject(body.get());
  checkBodyId(body.get(), userId);
  const cJSON* attributes = optionalObject(body.get(), "attributes");
  if (!attributes) throw ApiError(400, "Member \"attributes\" is required (an object)");
  requireStringMembers(attributes, "attributes");
  Json user = call.store.transaction([&] {
    // Replaces the whole set instead of merging: with a and b stored, sending only b drops a. The
    // attributes pointer refers into body, which must therefore live until this has run.
    call.store.run("UPDATE users SET attributes=? WHERE id=?", {printJson(attributes), userId});
    return userDocument(call.store, userId);
  });
  call.reply(200, user.get());
}

void acceptTerms(Call& call) {
  const std::string& userId = requireSelf(call);
  Json body = call.json();
  requireObject(body.get());
  checkBodyId(body.get(), userId);
  auto accept = optionalBool(body.get(), "termsAndConditions");
  // Tests whether the member is present, not its value: false is a valid choice and is stored as
  // 0. In createUser, by contrast, a missing member simply counts as false.
  if (!accept) throw ApiError(400, "Member \"termsAndConditions\" is required (true or false)");
  Json user = call.store.transaction([&] {
    call.store.run("UPDATE users SET terms=? WHERE id=?", {*accept ? 1LL : 0LL, userId});
    return userDocument(call.store, userId);
  });
  call.reply(200, user.get());
}

void deleteUser(Call& call) {
  const std::string& userId = requireSelf(call);
  call.store.transaction([&] {
    // An account without an admin could never be managed or deleted again, while its devices go on sending.
    auto sole = call.store.query(
        "SELECT account_id FROM members AS mine WHERE user_id=? AND role='admin' AND NOT EXISTS "
        "(SELECT 1 FROM members AS other WHERE other.account_id=mine.account_id AND other.role='admin' "
        "AND other.user_id<>mine.user_id)",
        {userId});
    if (!sole.empty()) {
      throw ApiError(409, "You are the only admin of account " + sole[0].text(0) +
                              "; name another admin or delete the account first");
    }
    // Rows that refer to the user go first and the user last. Tokens go whatever their kind,
    // unlike after a password change, which ends only those of kind 'user'.
    for (const char* sql : {"DELETE FROM tokens WHERE user_id=?", "DELETE FROM members WHERE user_id=?",
                            "DELETE FROM resets WHERE user_id=?", "DELETE FROM users WHERE id=?"}) {
      call.store.run(sql, {userId});
    }
  });
  call.replyEmpty(204);
}

void requestPasswordReset(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string email = requiredEmail(body.get(), "email");
  const std::string address = folded(email);
  if (const long long wait = resetsByAddress().take(address)) {
    throw ApiError(429, "A reset message for this address was asked for a moment ago; try again in " +
                            std::to_string(wait) + " s");
  }
  if (const long long wait = resets().take("")) {
    // Nothing is sent on this path, so the address gets its slot back; otherwise the user would be
    // held off for a minute without having received a message.
    resetsByAddress().giveBack(address);
    throw ApiError(429, "Too many password resets at the moment; try again in " + std::to_string(wait) + " s");
  }
  // The mail and the reset it tells of are kept both or neither: a mail written before a commit that fails
  // is taken back, and a request that sent nothing does not count against the address.
  std::string mailPath;
  try {
    call.store.transaction([&] {
      auto rows = call.store.query("SELECT id, email FROM users WHERE email=?", {email});
      // Unknown addresses get the same answer, so the answer does not tell which addresses have users.
      if (rows.empty()) return;
      const std::string token = newToken();
      // Only the digest is stored, the plain token goes into the mail alone. It is valid for 3600
      // seconds, one hour.
      call.store.run("INSERT INTO resets(hash, user_id, expires) VALUES(?,?,?)",
                     {toHex(sha256(token)), rows[0].text(0), nowSeconds() + 3600});
      Json mail = newObject();
      // Uses the address from the user's record, not the text of the request.
      putString(mail.get(), "to", rows[0].text(1));
      putString(mail.get(), "subject", "Password reset");
      putString(mail.get(), "token", token);
      // The random part, eight hex digits, keeps two mails written in the same millisecond from
      // getting the same name.
      const std::string path =
          call.settings.mailDirectory + "/" + std::to_string(nowMillis()) + "-" + toHex(randomBytes(4)) + ".json";
      try {
        // The mail holds a usable token in plain text, so directory and file are open to their
        // owner only.
        makeDirectory(call.settings.mailDirectory, 0700);
        writeFileAtomically(path, printJson(mail.get()), 0600);
      } catch (const std::exception& failure) {
        if (diskFull(failure)) call.store.noRoom();
        throw;
      }
      // Set only after the write succeeded, so the outer handler removes a file only if this
      // request finished writing it. That matters when the commit fails afterwards.
      mailPath = path;
    });
  } catch (...) {
    if (!mailPath.empty()) ::unlink(mailPath.c_str());
    resetsByAddress().giveBack(address);
    resets().giveBack("");
    throw;
  }
  replyMessage(call, 200, "If the address belongs to a user, a reset message was sent");
}

void completePasswordReset(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string token = requiredString(body.get(), "token");
  const PasswordHash hash = hashPassword(requiredPassword(body.get(), "password"));
  call.store.transaction([&] {
    const std::string digest = toHex(sha256(token));
    auto rows = call.store.query("SELECT hash, user_id, expires FROM resets WHERE hash=?", {digest});
    // A token is refused from the very second it expires. Unknown and expired tokens give the same
    // answer.
    if (rows.empty() || !constantTimeEqual(rows[0].text(0), digest) || rows[0].integer(2) <= nowSeconds()) {
      throw ApiError(400, "The reset token is not valid or has expired");
    }
    call.store.run("UPDATE users SET salt=?, hash=?, iterations=? WHERE id=?",
                   {hash.salt, hash.hash, hash.iterations, rows[0].text(1)});
    // Removes all of the user's resets, not just the one used, so a token works once and those in
    // other mails sent earlier stop working too.
    call.store.run("DELETE FROM resets WHERE user_id=?", {rows[0].text(1)});
    // A reset is what a user does who fears the password is known: every session made with it ends.
    call.store.run("DELETE FROM tokens WHERE kind='user' AND user_id=?", {rows[0].text(1)});
  });
  replyMessage(call, 200, "The password was changed");
}

void changePassword(Call& call) {
  Json body = call.json();
  requireObject(body.get());
  const std::string current = requiredPassword(body.get(), "currentpwd");
  const std::string replacement = requiredPassword(body.get(), "password");
  auto credentials = findCredentials(call.store, "email", call.param("email_id"));
  // An address without a user and one of somebody else get the same 403, so a caller cannot find
  // out here which addresses have users.
  if (!credentials || credentials->first != call.caller.userId) {
    throw ApiError(403, "You may change only your own password");
  }
  if (!passwordMatches(current, credentials->second)) throw ApiError(400, "The current password is wrong");
  const PasswordHash hash = hashPassword(replacement);
  call.store.transaction([&] {
    call.store.run("UPDATE users SET salt=?, hash=?, iterations=? WHERE id=?",
                   {hash.salt, hash.hash, hash.iterations, call.caller.userId});
    // Sessions made with the old password end; the one that made the change goes on.
    call.store.run("DELETE FROM tokens WHERE kind='user' AND user_id=? AND hash<>?",
                   {call.caller.userId, call.caller.tokenHash});
  });
  replyMessage(call, 200, "The password was changed");
}

// Used by the --add-user option: creates a user outside any request.
void addUserDirectly(Store& store, const std::string& email, const std::string& password) {
  // Builds a request body and passes it through createUser, so the same rules apply as for a
  // request: a malformed address, a password that is too long or an address already taken ends in
  // an ApiError, which the caller has to handle.
  Json body = newObject();
  putString(body.get(), "email", email);
  putString(body.get(), "password", password);
  putBool(body.get(), "termsAndConditions", true);
  Settings settings;
  Call call{store, settings, {}, printJson(body.get()), {}, 200, {}, {}};
  createUser(call);
}

}  // namespace devcloud
