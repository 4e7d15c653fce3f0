-- Shared drives are found by name without regard to letter case (the file servers take
-- share names so), and a new or renamed drive may not take a name another drive holds in
-- another case. Older states may hold names that differ only in case: they stay, so the
-- index is not unique.
CREATE INDEX idx_shared_drives_lower_name ON shared_drives (lower(name));
