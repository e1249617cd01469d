-- Accounts, their sessions (refresh-token families), one-time codes and rate-limit counters.
-- Written in the SQL that both SQLite and PostgreSQL accept. Times are Unix seconds.

CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  verified_at BIGINT,
  password_changed_at BIGINT NOT NULL
);

-- A session is one refresh-token family; every access token names the session it belongs to.
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  revoked_at BIGINT,
  revoke_reason TEXT
);
CREATE INDEX sessions_by_user ON sessions (user_id);

-- Refresh tokens are kept only as SHA-256 hashes. A rotated token stays until its session
-- ends, so that presenting it again is recognised as reuse.
CREATE TABLE refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
  issued_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  rotated_at BIGINT
);
CREATE INDEX refresh_tokens_by_session ON refresh_tokens (session_id);

-- At most one live code per user and purpose ("verify", "reset"), kept as a keyed hash.
CREATE TABLE one_time_codes (
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  purpose TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  attempts BIGINT NOT NULL,
  PRIMARY KEY (user_id, purpose)
);

-- Fixed-window counters; the key is a keyed hash of the rule and the address or client.
CREATE TABLE rate_buckets (
  bucket TEXT PRIMARY KEY,
  window_start BIGINT NOT NULL,
  hits BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX rate_buckets_by_expiry ON rate_buckets (expires_at);
