#pragma once
// The one way an event reaches its session, whatever carried it (a POST body, a socket frame):
// read by Application::readEvent, answered by Session::answer.
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "ui/application.hpp"

namespace ui {

// Answers an event that named a live session, then runs done(reply) on the executor `back`
// (the connection's). Called on an I/O thread, an event whose handler waits for nothing is
// answered and its reply handed back on that thread without a hop to another.
template <class Executor, class Done>
void answerOnStrand(ReadEvent read, Executor back, Done done) {
    auto session = std::move(read.session);
    session->answer(std::move(read.request), [back, done = std::move(done)](EventReply reply) mutable {
        boost::asio::dispatch(back, [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
    });
}

}  // namespace ui
