/* Shared by every page of the open-card flow: the bridge payloads (Base64 of UTF-8 JSON), the
 * page start (pageInit, the token check with the service, the end of the loading indicator),
 * page jumps, calls to the service and the order-cancel function the kit's give-up button runs. */
(function () {
  'use strict';

  function encodePayload(object) {
    var bytes = new TextEncoder().encode(JSON.stringify(object));
    var binary = '';
    for (var i = 0; i < bytes.length; i++) { binary += String.fromCharCode(bytes[i]); }
    return btoa(binary);
  }

  function decodePayload(text) {
    try {
      var binary = atob(text);
      var bytes = new Uint8Array(binary.length);
      for (var i = 0; i < binary.length; i++) { bytes[i] = binary.charCodeAt(i); }
      return JSON.parse(new TextDecoder().decode(bytes));
    } catch (e) {
      return null;
    }
  }

  function bridge() { return window.WebViewJavascriptBridge; }

  function call(name, object, callback) {
    var b = bridge();
    if (!b) { return false; }
    var payload = encodePayload(object || {});
    if (callback) {
      b.callHandler(name, payload, function (answer) { callback(decodePayload(answer)); });
    } else {
      b.callHandler(name, payload);
    }
    return true;
  }

  function api(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {})
    }).then(function (response) {
      return response.json().then(function (json) {
        if (!response.ok) { throw new Error(json.message || ('HTTP ' + response.status)); }
        return json;
      });
    });
  }

  function query(name) {
    var match = new RegExp('[?&]' + name + '=([^&#]*)').exec(location.search);
    return match ? decodeURIComponent(match[1]) : null;
  }

  function pageURL(file) {
    return location.origin + '/web/sdk/' + file;
  }

  function setStatus(text) {
    var el = document.getElementById('status');
    if (el) { el.textContent = text; }
  }

  var state = { init: null, verified: false, sysOrderId: null, log: [] };

  // The kit's identity first, then the service checks the token; only then is the page usable.
  function start(options) {
    var asked = call('pageInit', {}, function (init) {
      state.init = init || {};
      state.sysOrderId = state.init.sysOrderId || query('sysOrderId');
      api('/web/api/sdk/checkToken', {
        appId: state.init.appId, uid: state.init.uid,
        timestamp: state.init.timestamp, token: state.init.token
      }).then(function (answer) {
        state.verified = answer.valid === true;
        if (!state.verified) { throw new Error('凭证无效'); }
        document.documentElement.setAttribute('data-verified', 'true');
        ready(options);
      }).catch(function (error) {
        document.documentElement.setAttribute('data-verified', 'false');
        setStatus('身份校验失败：' + error.message);
        call('webViewLoading', { isLoad: false });
      });
    });
    if (!asked) { setStatus('请在应用内打开本页面'); }
  }

  function ready(options) {
    var done = function () {
      call('webViewLoading', { isLoad: false });
      document.documentElement.setAttribute('data-ready', 'true');
    };
    var onReady = options && options.onReady;
    var whenDom = function () {
      var result = onReady ? onReady(state) : null;
      if (result && typeof result.then === 'function') {
        result.then(done, function (error) { setStatus(error.message); done(); });
      } else {
        done();
      }
    };
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', whenDom);
    } else {
      whenDom();
    }
  }

  function jump(stepCode, url, depiction, sysOrderId) {
    return call('pageJump', {
      stepCode: stepCode, url: url, depiction: depiction,
      data: { sysOrderId: sysOrderId === undefined ? state.sysOrderId : sysOrderId }
    });
  }

  function back(isLoad, url, depiction) {
    return call('pageBack', { isLoad: !!isLoad, url: url || '', depiction: depiction || '' });
  }

  window.BVKPage = {
    encodePayload: encodePayload, decodePayload: decodePayload, call: call, api: api,
    query: query, pageURL: pageURL, setStatus: setStatus, start: start, jump: jump, back: back,
    state: state
  };

  // Run by the kit's give-up button. The cancel request goes out at once; the text returned is
  // what the kit logs.
  window.Viduved = {
    orderCancel: function () {
      var id = state.sysOrderId || query('sysOrderId');
      if (!id) { return '无订单'; }
      api('/web/api/order/cancel', { sysOrderId: id, uid: state.init && state.init.uid }).then(function () {
        setStatus('订单已取消');
        document.documentElement.setAttribute('data-cancelled', 'true');
      }, function (error) { setStatus('取消失败：' + error.message); });
      return '取消订单 ' + id;
    }
  };
})();
