// plotvane drawing script: draws the ECharts options that plotvane renders.
// It reads the package's own entries (tooltip "precision", "figsize",
// "style", "event") and hands everything else to ECharts unchanged.
(function () {
  'use strict';
  var root = typeof window !== 'undefined' ? window : this;
  if (root.plotvane && root.plotvane.draw) return;

  var OWN_KEYS = ['chart_id', 'link_id', 'figsize', 'auto_size', 'min_height', 'style', 'event', 'text', 'grid3D'];

  function formatter(precision) {
    var p = Math.max(0, Math.min(20, parseInt(precision, 10) || 0));
    function one(v) {
      // Whole numbers (counts, sizes) read as such: 5619, not 5619.0000.
      if (typeof v === 'number' && isFinite(v)) return Number.isInteger(v) ? String(v) : v.toFixed(p);
      return v === null || v === undefined ? '-' : String(v);
    }
    return function (value) {
      if (Array.isArray(value)) return value.map(one).join(', ');
      return one(value);
    };
  }

  // Only the cell value of a heat map item [x, y, value].
  function lastFormatter(precision) {
    var f = formatter(precision);
    return function (value) {
      return Array.isArray(value) ? f(value[value.length - 1]) : f(value);
    };
  }

  // Points named by what their position stands for (the segment of a step
  // line) head the tooltip with that name instead of the bare position.  A
  // point is named by its "name", or by the column its series encodes as the
  // item name.
  function namedPointAxes(o) {
    var axes = {};
    (o.series || []).forEach(function (s) {
      if (s.encode && s.encode.itemName !== undefined && s.encode.itemName !== null) {
        axes[s.xAxisIndex || 0] = true;
        return;
      }
      var data = s.data || [];
      for (var i = 0; i < data.length; i++) {
        var d = data[i];
        if (d && typeof d === 'object' && !Array.isArray(d) && typeof d.name === 'string' && d.name !== '') {
          axes[s.xAxisIndex || 0] = true;
          return;
        }
      }
    });
    return axes;
  }

  function headedByName(fallback) {
    return function (p) {
      var data = (p && p.seriesData) || [];
      for (var i = 0; i < data.length; i++) if (data[i] && data[i].name) return data[i].name;
      return fallback(p ? p.value : null);
    };
  }

  // A long name shortened in the middle to `limit` characters: what tells
  // similar names apart (their ends) stays.
  function shortened(limit) {
    var n = Math.max(4, parseInt(limit, 10) || 0);
    var head = Math.ceil((n - 1) / 2), tail = n - 1 - head;
    return function (value) {
      var t = String(value);
      return t.length <= n ? t : t.slice(0, head) + '\u2026' + t.slice(t.length - tail);
    };
  }

  // Shares (fractions of 1) written as per cent.
  function percentLabel(v) {
    return typeof v === 'number' && isFinite(v) ? String(+(v * 100).toPrecision(12)) + '%' : String(v);
  }

  function percentValue(precision) {
    var p = Math.max(0, Math.min(20, (parseInt(precision, 10) || 0) - 2));
    function one(v) {
      if (typeof v !== 'number' || !isFinite(v)) return v === null || v === undefined ? '-' : String(v);
      return (Number.isInteger(v * 100) ? String(v * 100) : (v * 100).toFixed(p)) + '%';
    }
    return function (value) { return Array.isArray(value) ? value.map(one).join(', ') : one(value); };
  }

  function axesOf(o, key) {
    var a = o[key];
    return a ? (Array.isArray(a) ? a : [a]) : [];
  }

  // The package's own axis entries: "shorten" (category names to so many
  // characters) and "percent" (shares shown as per cent, in the labels and
  // in the tooltips of the series drawn against the axis).
  function prepareAxes(o, precision) {
    ['xAxis', 'yAxis'].forEach(function (key) {
      var other = key === 'xAxis' ? 'yAxis' : 'xAxis';
      axesOf(o, key).forEach(function (axis, k) {
        if (!axis || typeof axis !== 'object') return;
        var label = axis.axisLabel || {};
        if (label.shorten !== undefined) {
          if (label.formatter === undefined) label.formatter = shortened(label.shorten);
          delete label.shorten;
          axis.axisLabel = label;
        }
        if (axis.percent) {
          if (label.formatter === undefined) label.formatter = percentLabel;
          axis.axisLabel = label;
          (o.series || []).forEach(function (s) {
            if ((s[key + 'Index'] || 0) !== k) return;
            var partner = axesOf(o, other)[s[other + 'Index'] || 0];
            if (!partner || partner.type !== 'category') return;
            var st = s.tooltip || {};
            st.valueFormatter = percentValue(st.precision !== undefined ? st.precision : precision);
            delete st.precision;
            s.tooltip = st;
          });
        }
        delete axis.percent;
      });
    });
  }

  function prepare(options) {
    var o = JSON.parse(JSON.stringify(options));
    OWN_KEYS.forEach(function (k) { delete o[k]; });
    Object.keys(o).forEach(function (k) { if (o[k] === null) delete o[k]; });
    var tip = o.tooltip || {};
    var precision = tip.precision !== undefined ? tip.precision : 4;
    tip.valueFormatter = formatter(precision);
    delete tip.precision;
    o.tooltip = tip;
    var named = namedPointAxes(o);
    if (Object.keys(named).length && o.xAxis) {
      var xs = Array.isArray(o.xAxis) ? o.xAxis : [o.xAxis];
      Object.keys(named).forEach(function (k) {
        var axis = xs[parseInt(k, 10)];
        if (!axis || axis.type === 'category') return;
        axis.axisPointer = axis.axisPointer || {};
        axis.axisPointer.label = axis.axisPointer.label || {};
        axis.axisPointer.label.formatter = headedByName(formatter(precision));
      });
    }
    prepareAxes(o, precision);
    (o.series || []).forEach(function (s) {
      var st = s.tooltip;
      var p = st && st.precision !== undefined ? st.precision : precision;
      if (st && st.valueFormatter) return;
      if (s.type === 'heatmap' || s.type === 'boxplot' || (st && st.precision !== undefined)) {
        s.tooltip = st || {};
        s.tooltip.valueFormatter = s.type === 'heatmap' ? lastFormatter(p) : formatter(p);
        delete s.tooltip.precision;
      }
    });
    return o;
  }

  // Bar series whose one coloured bar marks the item shown elsewhere (the
  // feature of a linked chart): {seriesIndex: {index, colour}}.
  function highlights(options) {
    var found = {};
    (options.series || []).forEach(function (s, k) {
      if (!s || s.type !== 'bar' || !Array.isArray(s.data)) return;
      var marked = [];
      s.data.forEach(function (d, i) {
        if (d && typeof d === 'object' && d.itemStyle && d.itemStyle.color) marked.push(i);
      });
      if (marked.length === 1) found[k] = {index: marked[0], colour: s.data[marked[0]].itemStyle.color};
    });
    return found;
  }

  // A click on a bar of such a series moves the colour to it.
  function moveHighlight(chart, marks, p) {
    if (!p || p.componentType !== 'series' || typeof p.dataIndex !== 'number') return;
    var mark = marks[p.seriesIndex];
    if (!mark || mark.index === p.dataIndex) return;
    var plain = chart.getModel().getSeriesByIndex(p.seriesIndex).getData().getVisual('style').fill;
    var data = (chart.getOption().series[p.seriesIndex].data || []).map(function (d, i) {
      var item = d && typeof d === 'object' && !Array.isArray(d) ? Object.assign({}, d) : {value: d};
      if (i === p.dataIndex || i === mark.index) {
        item.itemStyle = Object.assign({}, item.itemStyle || {}, {color: i === p.dataIndex ? mark.colour : plain});
      }
      return item;
    });
    mark.index = p.dataIndex;
    var update = [];
    for (var k = 0; k < p.seriesIndex; k++) update.push({});
    update.push({data: data});
    chart.setOption({series: update});
  }

  // Draw options into an element; returns the ECharts instance.  A previous
  // instance on the element is replaced.
  function draw(el, options, onClick, previous) {
    if (previous && previous.dispose) previous.dispose();
    var old = root.echarts.getInstanceByDom(el);
    if (old) old.dispose();
    var chart = root.echarts.init(el);
    chart.setOption(prepare(options));
    if (options.event && onClick) {
      var marks = highlights(options);
      chart.on('click', function (p) {
        moveHighlight(chart, marks, p);
        onClick({
          name: p.name,
          seriesName: p.seriesName,
          seriesIndex: p.seriesIndex,
          dataIndex: p.dataIndex,
          value: p.value,
        });
      });
    }
    if (typeof ResizeObserver !== 'undefined') {
      var ro = new ResizeObserver(function () { if (!chart.isDisposed()) chart.resize(); });
      ro.observe(el);
      var dispose = chart.dispose.bind(chart);
      chart.dispose = function () { ro.disconnect(); dispose(); };
    }
    return chart;
  }

  // Draw every chart fragment of plotvane in a page part.
  function drawAll(container) {
    var scope = container || document;
    var nodes = scope.querySelectorAll('script[data-plotvane-options]');
    var charts = [];
    for (var i = 0; i < nodes.length; i++) {
      var el = document.getElementById(nodes[i].getAttribute('data-plotvane-options'));
      if (!el) continue;
      charts.push(draw(el, JSON.parse(nodes[i].textContent), null, null));
    }
    return charts;
  }

  root.plotvane = { version: '1', draw: draw, drawAll: drawAll, prepare: prepare };
})();
