// Keeps a front-end library non-empty while its sources are being written.
