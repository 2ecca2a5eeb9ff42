// Entry point and lifecycle of the encoding job server.
#pragma once

#include <netinet/in.h>

// Port and listen backlog of the job server.
constexpr int ENCSERVER_PORT = 4444;
constexpr int ENCSERVER_BACKLOG = 4;

// Accept callback: turns a connection into a session.
void sAcceptCallback(int sd, sockaddr_in peer, int peerLength);
// Stops the socket server; called once, by the first session that ends.
int sServerStop();
// The whole server run: banner, queue, socket server, shutdown. Always returns 0.
int encserverMain(int argc, char** argv);
