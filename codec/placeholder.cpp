// PLACEHOLDER until the decoder lands.
