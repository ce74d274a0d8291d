// PLACEHOLDER until the timer lands.
