// The console's script, loaded deferred by every page.
(function () {
  "use strict";

  document.addEventListener("DOMContentLoaded", function () {
    console.log("app.js loaded");

    // Forms marked js-disable-on-submit disable their submit buttons once sending has begun (after a
    // zero-delay timer, so the pressed button's name and value still go with the form) and show the
    // form's message on them.
    document.querySelectorAll("form.js-disable-on-submit").forEach(function (form) {
      var message = form.getAttribute("data-disable-submit-message") || "";
      form.addEventListener("submit", function () {
        setTimeout(function () {
          Array.prototype.forEach.call(form.elements, function (button) {
            if (button.type !== "submit" || (button.tagName !== "BUTTON" && button.tagName !== "INPUT")) return;
            button.disabled = true;
            if (message !== "") {
              if (button.tagName === "INPUT") {
                button.value = message;
              } else {
                button.textContent = message;
              }
            }
          });
        }, 0);
      });
    });
  });
})();

// The log page's live log, and the monitors of the restart and update pages' progress views. Each starts
// only on the page that holds its element. Texts that come from elsewhere (log lines, error texts) are
// only ever set as text, never as markup.
(function () {
  "use strict";

  // Asks /api/status once, within a second, without a request-log line; resolves with the parsed answer and
  // rejects on a failure, a time-out or an answer that is not JSON (such as the setup page).
  function fetchStatus() {
    return fetch("/api/status", {
      headers: { "X-Skip-Logging": "yes" },
      cache: "no-store",
      signal: AbortSignal.timeout(1000),
    }).then(function (r) {
      return r.json();
    });
  }

  // Appends to the view and follows the bottom only when the reader was at the bottom before.
  function liveLog(view) {
    var end = document.getElementById("log-end");
    function append(node) {
      var atBottom = view.scrollHeight - view.scrollTop - view.clientHeight < 1;
      view.insertBefore(node, end);
      if (atBottom) view.scrollTop = view.scrollHeight;
    }
    window.addEventListener("load", function () {
      view.scrollTop = view.scrollHeight;
    });
    if (!("WebSocket" in window)) return;
    var socket = new WebSocket("ws://" + window.location.host + "/log/tail");
    socket.onmessage = function (e) {
      var line = document.createElement("pre");
      line.textContent = e.data;
      append(line);
    };
    socket.onclose = function () {
      var note = document.createElement("b");
      note.textContent = "Log connection closed, no new updates.";
      append(note);
    };
  }

  // Polls every second until the agent runs again, then returns to the status page; gives up after 61
  // polls and returns anyway.
  function restartMonitor(counter) {
    if (counter > 60) {
      console.log("The agent did not report Running in time; returning to the status page");
      window.location.href = "/";
      return;
    }
    function again() {
      setTimeout(function () {
        restartMonitor(counter + 1);
      }, 1000);
    }
    fetchStatus().then(function (s) {
      if (s && s.program_status === "Running") {
        setTimeout(function () {
          window.location.href = "/";
        }, 1000);
      } else {
        again();
      }
    }, again);
  }

  // Polls every second and shows the status; an update error ends it as failed (tested before the status,
  // since a failed update is Running again), Running as complete.
  function updateMonitor(counter) {
    var title = document.getElementById("update-title");
    var detail = document.getElementById("update-detail");
    var spinner = document.getElementById("update-spinner");
    function finish(titleText, detailText) {
      title.textContent = titleText;
      detail.textContent = detailText;
      spinner.style.display = "none";
    }
    if (counter > 300) {
      finish("Update failed, please check the logs", "");
      return;
    }
    function again() {
      setTimeout(function () {
        updateMonitor(counter + 1);
      }, 1000);
    }
    fetchStatus().then(function (s) {
      if (s && typeof s.update_error === "string" && s.update_error !== "") {
        finish("Update Failed!", s.update_error);
        return;
      }
      if (s && typeof s.program_status === "string") title.textContent = s.program_status;
      if (s && s.program_status === "Running") {
        finish("Update Complete", "");
        setTimeout(function () {
          window.location.href = "/";
        }, 2500);
        return;
      }
      again();
    }, again);
  }

  document.addEventListener("DOMContentLoaded", function () {
    var view = document.getElementById("log-view");
    if (view) liveLog(view);
  });
  window.addEventListener("load", function () {
    if (document.getElementById("restart-progress")) {
      setTimeout(function () {
        restartMonitor(0);
      }, 1000);
    }
    if (document.getElementById("update-progress")) {
      setTimeout(function () {
        updateMonitor(0);
      }, 1000);
    }
  });
})();
