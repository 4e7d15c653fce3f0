DROP TABLE user_states;
DROP TABLE key_values;
