# Route modules of the local service: each <name>.py defines register(service).
