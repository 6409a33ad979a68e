// Drawing over the remote picture: while on, the mouse draws on a canvas
// over the image instead of reaching the machine, and every finished shape
// goes to the machine through the engine's `desenho`.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const MAX_FORMAS = 200;
  const MAX_PONTOS = 4000;
  const PASSO_MINIMO = 0.0015;
  const FERRAMENTAS = ['lapis', 'linha', 'seta', 'retangulo', 'elipse'];
  const CORES = ['#e5484d', '#f5c400', '#30a46c', '#2f6fd6', '#111111', '#ffffff'];

  const D = { ligado: false, formas: [], atual: null, ferramenta: 'lapis', cor: CORES[0] };
  const arred = (v) => Math.round(Math.min(1, Math.max(0, v)) * 10000) / 10000;

  function comecar() {
    const Z = window.zavBarra;
    const bt = $('btDesenhar'), regua = $('reguaDesenho'), tela = $('camadaDesenho');
    const mandar = (obj) => { const f = Z.motor('desenho'); return f ? f(obj) : false; };
    if (Z.ver) {
      bt.disabled = true;
      bt.title = 'Desenhar na tela: só em sessão de controlar';
      return;
    }

    // The canvas covers exactly the displayed picture.
    function encaixar() {
      const q = Z.quadro();
      if (!D.ligado || !q) { tela.hidden = true; return; }
      tela.hidden = false;
      const r = window.devicePixelRatio || 1;
      tela.style.left = q.left + 'px';
      tela.style.top = q.top + 'px';
      tela.style.width = q.width + 'px';
      tela.style.height = q.height + 'px';
      tela.width = Math.round(q.width * r);
      tela.height = Math.round(q.height * r);
      redesenhar();
    }
    function tracar(g, f, W, H) {
      const p = f.pontos.map(([x, y]) => [x * W, y * H]);
      g.strokeStyle = g.fillStyle = f.cor;
      g.beginPath();
      if (f.forma === 'lapis') {
        if (p.length === 1) { g.arc(p[0][0], p[0][1], g.lineWidth / 2, 0, 2 * Math.PI); g.fill(); return; }
        p.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
        g.stroke();
        return;
      }
      if (p.length < 2) return;
      const [[x0, y0], [x1, y1]] = [p[0], p[p.length - 1]];
      if (f.forma === 'retangulo') g.rect(Math.min(x0, x1), Math.min(y0, y1), Math.abs(x1 - x0), Math.abs(y1 - y0));
      else if (f.forma === 'elipse') {
        g.ellipse((x0 + x1) / 2, (y0 + y1) / 2, Math.abs(x1 - x0) / 2, Math.abs(y1 - y0) / 2, 0, 0, 2 * Math.PI);
      } else {
        g.moveTo(x0, y0);
        g.lineTo(x1, y1);
        if (f.forma === 'seta') {
          const ang = Math.atan2(y1 - y0, x1 - x0), r = window.devicePixelRatio || 1;
          for (const lado of [-1, 1]) {
            g.moveTo(x1, y1);
            g.lineTo(x1 - 18 * r * Math.cos(ang + lado * Math.PI / 7), y1 - 18 * r * Math.sin(ang + lado * Math.PI / 7));
          }
        }
      }
      g.stroke();
    }
    function redesenhar() {
      const g = tela.getContext('2d');
      g.clearRect(0, 0, tela.width, tela.height);
      g.lineWidth = 4 * (window.devicePixelRatio || 1);
      g.lineCap = 'round';
      g.lineJoin = 'round';
      for (const f of D.atual ? [...D.formas, D.atual] : D.formas) tracar(g, f, tela.width, tela.height);
    }

    function ponto(ev) {
      const q = tela.getBoundingClientRect();
      if (!(q.width > 0 && q.height > 0)) return null;
      return [arred((ev.clientX - q.left) / q.width), arred((ev.clientY - q.top) / q.height)];
    }
    tela.addEventListener('pointerdown', (ev) => {
      const p = ponto(ev);
      if (!p || ev.button !== 0) return;
      ev.preventDefault();
      tela.setPointerCapture(ev.pointerId);
      D.atual = { forma: D.ferramenta, cor: D.cor, pontos: [p] };
      redesenhar();
    });
    tela.addEventListener('pointermove', (ev) => {
      if (!D.atual) return;
      const p = ponto(ev);
      if (!p) return;
      const pts = D.atual.pontos;
      if (D.atual.forma === 'lapis') {
        const u = pts[pts.length - 1];
        if (pts.length >= MAX_PONTOS || Math.abs(p[0] - u[0]) + Math.abs(p[1] - u[1]) < PASSO_MINIMO) return;
        pts.push(p);
      } else {
        pts.length = 1;
        pts.push(p);
      }
      redesenhar();
    });
    const soltar = () => {
      const f = D.atual;
      D.atual = null;
      if (!f) return;
      if (f.forma !== 'lapis' && f.pontos.length < 2) { redesenhar(); return; }
      D.formas.push(f);
      if (D.formas.length > MAX_FORMAS) D.formas.shift();
      redesenhar();
      mandar({ acao: 'traco', forma: f.forma, cor: f.cor, pontos: f.pontos });
    };
    tela.addEventListener('pointerup', soltar);
    tela.addEventListener('pointercancel', soltar);
    tela.addEventListener('contextmenu', (ev) => ev.preventDefault());

    function ligar(sim) {
      D.ligado = !!sim;
      bt.setAttribute('aria-pressed', String(D.ligado));
      regua.hidden = !D.ligado;
      document.body.classList.toggle('desenhando', D.ligado);
      if (!D.ligado) {
        D.formas = [];
        D.atual = null;
        mandar({ acao: 'fechar' });
      } else {
        Z.aviso('Desenhando: o mouse agora desenha e não mexe na máquina.');
      }
      encaixar();
    }
    bt.addEventListener('click', () => {
      if (!D.ligado && !Z.pareado()) return Z.aviso('Ainda não há conexão com a máquina.');
      ligar(!D.ligado);
    });
    $('dsDesfazer').addEventListener('click', () => { D.formas.pop(); redesenhar(); mandar({ acao: 'desfazer' }); });
    $('dsLimpar').addEventListener('click', () => { D.formas = []; redesenhar(); mandar({ acao: 'limpar' }); });
    $('dsParar').addEventListener('click', () => ligar(false));

    const ferramentas = $('dsFerramentas'), cores = $('dsCores');
    const ROTULOS = { lapis: 'Lápis', linha: 'Linha', seta: 'Seta', retangulo: 'Retângulo', elipse: 'Elipse' };
    for (const f of FERRAMENTAS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = ROTULOS[f];
      b.dataset.ferramenta = f;
      b.setAttribute('aria-pressed', String(f === D.ferramenta));
      b.addEventListener('click', () => {
        D.ferramenta = f;
        for (const x of ferramentas.children) x.setAttribute('aria-pressed', String(x.dataset.ferramenta === f));
      });
      ferramentas.appendChild(b);
    }
    for (const c of CORES) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'cor';
      b.style.setProperty('--cor', c);
      b.dataset.cor = c;
      b.setAttribute('aria-label', 'Cor ' + c);
      b.setAttribute('aria-pressed', String(c === D.cor));
      b.addEventListener('click', () => {
        D.cor = c;
        for (const x of cores.children) x.setAttribute('aria-pressed', String(x.dataset.cor === c));
      });
      cores.appendChild(b);
    }

    window.addEventListener('resize', encaixar);
    const v = $('video');
    if (v) v.addEventListener('resize', encaixar);
    Z.aoTrocarMonitor = () => {
      if (!D.formas.length && !D.atual) return;
      D.formas = [];
      D.atual = null;
      redesenhar();
      mandar({ acao: 'fechar' });
    };
    // The machine could not show the drawing: stop drawing.
    document.addEventListener('zav-acao-resultado', (ev) => {
      if (ev.detail && ev.detail.acao === 'desenho' && ev.detail.ok === false && D.ligado) ligar(false);
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', comecar);
  else comecar();
})();
