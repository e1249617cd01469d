-- Every sign-up of an address not yet verified waits with the password given with it and the
-- code mailed for it: a code activates its own sign-up's password and no other, so whoever
-- proves the mailbox chooses the password. When one is verified, the others of the address go.
-- A sign-up lives until expires_at; its code until code_expires_at or its attempts run out, and
-- a resend gives it a new code.

CREATE TABLE pending_signups (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  password_hash TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  code_expires_at BIGINT NOT NULL,
  attempts BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX pending_signups_by_user ON pending_signups (user_id);
CREATE INDEX pending_signups_by_expiry ON pending_signups (expires_at);

-- A code mailed before this table existed was meant for the password the account held.
INSERT INTO pending_signups
  (id, user_id, password_hash, code_hash, created_at, code_expires_at, attempts, expires_at)
  SELECT 'migrated-' || c.user_id, c.user_id, u.password_hash, c.code_hash, c.created_at,
         c.expires_at, c.attempts, c.created_at + 86400
  FROM one_time_codes c JOIN users u ON u.id = c.user_id
  WHERE c.purpose = 'verify' AND u.verified_at IS NULL;
DELETE FROM one_time_codes WHERE purpose = 'verify';
