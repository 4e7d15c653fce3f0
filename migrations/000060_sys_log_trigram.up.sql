-- Keyword suggestions of the older system log rank words by trigram similarity.
CREATE EXTENSION IF NOT EXISTS pg_trgm;
