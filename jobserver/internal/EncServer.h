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
// The whole server run: banner, queue, socket server, shutdown. Arguments: "-s<path>" names the
// replay script, "-l<address>" the IPv4 address to listen on in place of 127.0.0.1 (of several,
// the last counts). Returns 0, or 1 when a listen address given with -l cannot be read or the
// server cannot listen on it.
int encserverMain(int argc, char** argv);
