// The console's script, loaded deferred by every page.
(function () {
  "use strict";

  document.addEventListener("DOMContentLoaded", function () {
    console.log("app.js loaded");

    // A form that came back with errors: its first field in error takes the focus in the middle of the
    // view, so a message further down the page is not missed.
    var invalid = document.querySelector("form .is-invalid");
    if (invalid) {
      invalid.focus({ preventScroll: true });
      invalid.scrollIntoView({ block: "center" });
    }

    // Forms marked js-disable-on-submit disable their submit buttons once sending has begun (after a
    // zero-delay timer, so the pressed button's name and value still go with the form) and show the
    // form's message on them. So a second press, such as the rest of a double click, cannot post the
    // form again while its answer is on its way.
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
