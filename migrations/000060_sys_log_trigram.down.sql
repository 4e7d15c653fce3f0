-- The extension may serve other objects; it stays.
SELECT 1;
