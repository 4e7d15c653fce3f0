DELETE FROM permissions WHERE id = '72b1120b-0354-45b7-ae6e-2ff90c4a8ab1';
