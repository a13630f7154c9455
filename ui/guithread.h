// Hands work to the GUI thread: at once when called there, otherwise queued to the window. Work
// queued to a window is dropped when the window is destroyed first, or is being destroyed when
// the work comes up. Work that one thread queues to one window runs in the order of its calls;
// the toolkit drains its windows' queues one window after the other, so work for two windows
// can run out of call order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include <wx/app.h>
#include <wx/thread.h>
#include <wx/window.h>

// GUI thread: the window is being deleted, or its top-level window has been closed and waits,
// with its children, for the next idle time to be deleted.
inline bool isWindowGoing(wxWindow* window)
{
    return window->IsBeingDeleted() || wxTheApp->IsScheduledForDestruction(wxGetTopLevelParent(window));
}

// The window must be alive when this is called; the caller's thread does not wait for the work.
template <typename Work>
void runOnGuiThread(wxWindow* window, Work&& work)
{
    if (wxThread::IsMain()) {
        work();
        return;
    }
    // The window's own queue, not a weak reference made here: the window discards its queued
    // calls when it is destroyed, and wxWeakRef may not be made or dropped off the GUI thread.
    window->CallAfter([window, work = std::forward<Work>(work)]() mutable {
        if (!isWindowGoing(window)) {
            work();
        }
    });
}

// Asks a question on the GUI thread (a modal dialog, say) while the calling worker waits for its
// answer. The wait ends with fallback when the work is dropped with its window, or when cancel
// turns true (the page that owns the worker is ending it), so it never lasts forever. On the
// GUI thread the question is asked at once. The window must be alive when this is called.
template <typename Question>
int askOnGuiThread(wxWindow* window, Question&& question, int fallback, const std::atomic<bool>& cancel)
{
    if (wxThread::IsMain()) {
        return question();
    }
    struct Answer {
        std::mutex lock;
        std::condition_variable given;
        bool done = false;
        int value = 0;
        void set(int v)
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!done) {
                done = true;
                value = v;
            }
            given.notify_all();
        }
    };
    // Gives the fallback if the work is destroyed without having answered (dropped with its window).
    struct Promise {
        std::shared_ptr<Answer> answer;
        int fallback;
        ~Promise()
        {
            if (answer) {
                answer->set(fallback);
            }
        }
    };
    auto answer = std::make_shared<Answer>();
    auto promise = std::make_shared<Promise>();
    promise->answer = answer;
    promise->fallback = fallback;
    runOnGuiThread(window, [promise, question = std::forward<Question>(question)]() mutable {
        promise->answer->set(question());
    });
    promise.reset();  // the queued work now holds the only one

    std::unique_lock<std::mutex> hold(answer->lock);
    // Short slices: cancel is a plain flag that nobody signals on this condition.
    while (!answer->done && !cancel.load()) {
        answer->given.wait_for(hold, std::chrono::milliseconds(20));
    }
    return answer->done ? answer->value : fallback;
}
