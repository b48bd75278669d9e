#pragma once
// The one way an event reaches its session, whatever carried it (a POST body, a socket frame):
// read by Application::readEvent, answered by Application::answerEvent on the session's strand.
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "ui/application.hpp"

namespace ui {

// Answers an event that named a live session on that session's strand, then runs done(reply)
// on the executor `back` (the connection's).
template <class Executor, class Done>
void answerOnStrand(EventRequest read, Executor back, Done done) {
    auto request = std::make_shared<EventRequest>(std::move(read));
    boost::asio::post(request->session->strand(), [request, back, done = std::move(done)]() mutable {
        EventReply reply = Application::answerEvent(*request->session, request->request);
        boost::asio::post(back, [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
    });
}

}  // namespace ui
