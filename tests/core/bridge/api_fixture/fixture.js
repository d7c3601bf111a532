// Page-side helpers of the script bridge's tests. The tests evaluate calls of
// these in the page; every call goes through the real bridge.
window.fixture = (function () {
  'use strict';

  // The outcome of a promise: {ok: true, value} or {ok: false, error}.
  function settle(promise) {
    return Promise.resolve(promise).then(
      function (value) { return {ok: true, value: value}; },
      function (error) { return {ok: false, error: error}; });
  }

  function callOf(step) {
    return window.dovrel.call.apply(null, step);
  }

  // Runs each step [name, ...args] after the one before; their outcomes in order.
  async function calls(steps) {
    var outcomes = [];
    for (var i = 0; i < steps.length; i++) outcomes.push(await settle(callOf(steps[i])));
    return outcomes;
  }

  // Runs the steps at the same moment; their outcomes in order.
  function together(steps) {
    return Promise.all(steps.map(function (step) { return settle(callOf(step)); }));
  }

  // The UTF-16 code units of a text, so that the test sees what the page holds.
  function units(text) {
    var out = [];
    for (var i = 0; i < text.length; i++) out.push(text.charCodeAt(i));
    return out;
  }

  // A record goes to the upload history and comes back: the same members in the
  // same order, compared as the page's own JSON text.
  async function historyRoundTrip(record) {
    var api = window.dovrel.api;
    var stored = await api.record_upload(record);
    var history = await api.get_upload_history();
    var back = history[history.length - 1];
    return {
      answer: stored,
      sent: JSON.stringify(record),
      back: JSON.stringify(back),
      keys: Object.keys(back)
    };
  }

  // The road of an upload on one drive, as the UI takes it: drives, checks,
  // listings (a folder name handed back as the page got it), the scan, one
  // minute prepared with the thresholds in each form the page may pass them,
  // every prepared file uploaded and one item recorded in the history.
  async function uploadRoad(root, baseUrl) {
    var api = window.dovrel.api;
    var out = {};
    out.drives = await api.get_drives();
    out.readable = await api.is_drive_readable(root);
    out.structure = await api.check_tesla_structure(root);
    out.top = await api.list_files(root);
    var folder = out.top.filter(function (item) { return item.is_dir && item.name.indexOf('Fotos') === 0; })[0];
    out.folderUnits = units(folder.name);
    out.folder = await api.list_files(folder.path);
    out.all = await api.list_all_files(root);
    out.scan = await api.scan_footage(root);

    var items = out.scan.eligible;
    var minute = {
      clips: items.map(function (item) { return {path: item.path, camera: item.camera}; }),
      stem: items[0].minute,
      ts: items[0].ts
    };
    var set = await api.prepare_upload_set([minute]);
    out.set = set;
    out.sameWithNull = JSON.stringify((await api.prepare_upload_set([minute], null)).verdicts) ===
                       JSON.stringify(set.verdicts);
    out.sameWithEmpty = JSON.stringify((await api.prepare_upload_set([minute], {})).verdicts) ===
                        JSON.stringify(set.verdicts);
    out.strict = (await api.prepare_upload_set([minute], {min_sei_rows_per_minute: 100000})).verdicts;

    var files = set.clips.concat(set.sei, set.fused, set.gps);
    out.uploads = [];
    await api.start_upload_batch();
    for (var i = 0; i < files.length; i++) {
      var result = await api.upload_file_bytes(files[i].path, baseUrl + '/up/' + i, 100);
      out.uploads.push({name: files[i].name, hash: files[i].hash, result: result});
    }

    var odd = set.sei.filter(function (item) { return item.camera !== 'front'; })[0];
    out.oddUnits = units(odd.name);
    out.history = await historyRoundTrip(odd);
    return out;
  }

  return {
    settle: settle,
    calls: calls,
    together: together,
    units: units,
    historyRoundTrip: historyRoundTrip,
    uploadRoad: uploadRoad
  };
})();
