ALTER TABLE users DROP COLUMN invitation_nonce;
