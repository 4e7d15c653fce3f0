-- The stamp of a user's latest invitation: activation links carry it, and a new invitation,
-- an activation or a password set by a manager replaces or clears it.
ALTER TABLE users ADD COLUMN invitation_nonce text NOT NULL DEFAULT '';
