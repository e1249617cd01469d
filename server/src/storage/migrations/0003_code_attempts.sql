-- Wrong guesses at a live one-time code, counted per client (a keyed hash of its address or
-- network): a client that has guessed a code wrong too often can no longer use it, while the
-- owner of the mailbox, elsewhere, still can. The attempts column of the code itself counts the
-- guesses of every client together, against a looser limit. A row goes when its code expires.

CREATE TABLE code_attempts (
  code_hash TEXT NOT NULL,
  client TEXT NOT NULL,
  attempts BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (code_hash, client)
);
CREATE INDEX code_attempts_by_expiry ON code_attempts (expires_at);
