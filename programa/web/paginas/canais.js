// What flows over a trusted session: the control channel's messages both
// ways (consent, chat, sound, monitors, clipboard, cursor, measurements,
// echoes), input from the video element onto the "entrada" channel, frames
// of the file window on "arquivos" with back-pressure, and the connection
// panel measured every second. estrada.js creates one per session with
// zavCanais.novo(S, ganchos) and exposes it through window.zavMotor.
//
// S is the session state estrada.js keeps (confiavel, liberado, encerrado,
// mexer, pode, pc, canal.{entrada,controle,arquivos}...); ganchos are
// {aceite(m), cpace(m), portao(m), aoCanalFechado()}.
(function () {
  'use strict';

  const P = window.zavEstradaPuras;
  const $ = (id) => document.getElementById(id);

  const MAX_CONTROLE = 262144;
  const MAX_AREA = 262144;
  const MAX_MONITORES = 16;
  const MAX_CHAT = 2000;
  const CHAT_POR_SEGUNDO = 5;
  const MOVER_A_CADA_MS = 16;
  const ARQ_ALTO = 1048576;
  const ARQ_BAIXO = 262144;
  const ACOES = new Set(['travar', 'ctrlaltdel', 'reiniciar', 'bloquear_entrada', 'privacidade', 'desligar',
    'trocar_usuario', 'desenho']);
  const ERROS_DE_AUDIO = {
    'sem dispositivo de audio': 'esta máquina não tem dispositivo de som',
    'sem permissao de audio': 'esta sessão foi aberta sem a permissão de áudio',
    'sessao nao liberada': 'a sessão ainda não foi liberada na máquina',
  };
  const BOTOES = ['esquerdo', 'meio', 'direito'];

  const avisar = (nome, detalhe) => document.dispatchEvent(new CustomEvent(nome, { detail: detalhe }));
  const ehObjeto = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const agora = () => performance.now();
  const pode = (S) => ({
    reiniciar: S.pode.reiniciar === true, arquivos: S.pode.arquivos === true,
    area: S.pode.area === true, audio: S.pode.audio === true,
  });

  // Chat times of the last second; `cabe()` tells whether one more fits.
  function janelaDeChat() {
    const tempos = [];
    return {
      cabe() {
        const t = agora();
        while (tempos.length && t - tempos[0] >= 1000) tempos.shift();
        return tempos.length < CHAT_POR_SEGUNDO;
      },
      marcar() { tempos.push(agora()); },
    };
  }

  // The file channel has several readers (the file window, the clipboard's
  // files, tests): each one added hears every message and drops the ids it
  // did not ask for. Readers added before the session had channels carry over.
  // Gives the function that removes the reader.
  const ouvintesDeArquivos = (S) => S.ouvintesArquivos || (S.ouvintesArquivos = new Set());
  function ouvirArquivos(S, f) {
    if (typeof f !== 'function') return () => {};
    ouvintesDeArquivos(S).add(f);
    return () => { ouvintesDeArquivos(S).delete(f); };
  }

  function novo(S, ganchos) {
    const ecosMandados = [];
    let atraso = null, ultimoEco = 0, medida = null, monitores = null;
    // Listeners set before the session had channels carry over.
    let ouvinteChat = S.ouvinteChat || null;
    const ouvintesArquivos = ouvintesDeArquivos(S);
    let somTrilha = false, somLigado = false;
    let bytesAntes = null, medindo = null, ecoando = null, parado = false;
    const chatSai = janelaDeChat(), chatEntra = janelaDeChat();
    const limpar = [];

    // The machine's state messages (sent once, when it released the session)
    // may come before this side trusts the connection: the last of each kind
    // is kept and read once trust is reached. Everything else is dropped.
    const ESTADOS_GUARDADOS = ['monitores', 'tela_segura', 'cursor'];
    const guardadas = new Map();
    const aberto = (c) => c && c.readyState === 'open';
    function mandar(obj) {
      if (!S.confiavel || !aberto(S.canal.controle)) return false;
      S.canal.controle.send(JSON.stringify(obj));
      return true;
    }

    // --- Control channel, receiving ----------------------------------------------
    const controle = S.canal.controle;
    controle.onmessage = (ev) => {
      if (parado) return;
      const texto = P.textoDaMensagem(ev.data, MAX_CONTROLE);
      if (texto === null) return;
      let m;
      try { m = JSON.parse(texto); } catch (_) { return; }
      if (!ehObjeto(m) || typeof m.tipo !== 'string') return;
      if (m.tipo === 'cpace_msg' || m.tipo === 'cpace_tag') { ganchos.cpace(m); return; }
      if (m.tipo === 'portao') { if (ganchos.portao) ganchos.portao(m); return; }
      if (m.tipo === 'aceite') {
        if (typeof m.estado === 'string' && m.estado.length <= 16) ganchos.aceite(m);
        return;
      }
      if (S.confiavel) receber(m);
      else if (ESTADOS_GUARDADOS.includes(m.tipo)) guardadas.set(m.tipo, m);
    };
    controle.onclose = () => { if (!parado) ganchos.aoCanalFechado(); };

    function receber(m) {
      switch (m.tipo) {
        case 'monitores':
          monitores = { lista: Array.isArray(m.monitores) ? m.monitores.slice(0, MAX_MONITORES) : [],
            atual: m.monitor === undefined ? '' : String(m.monitor), todos: m.todos === true };
          avisar('zav-monitores', monitores);
          break;
        case 'area': areaDaMaquina(m.texto); break;
        case 'cursor':
          if ([m.nx, m.ny].every((v) => Number.isFinite(v) && v >= 0 && v <= 1) && typeof m.visivel === 'boolean') {
            avisar('zav-cursor', { nx: m.nx, ny: m.ny, visivel: m.visivel });
          }
          break;
        case 'atividade':
          if (Number.isFinite(m.disco) && Number.isFinite(m.rede)) avisar('zav-atividade', { disco: m.disco, rede: m.rede });
          break;
        case 'acao_resultado':
          if (ACOES.has(m.acao) && typeof m.ok === 'boolean') {
            avisar('zav-acao-resultado', { acao: m.acao, ok: m.ok, erro: typeof m.erro === 'string' ? m.erro.slice(0, 200) : '' });
          }
          break;
        case 'audio': if (typeof m.ligado === 'boolean') somDaMaquina(m.ligado, m.erro); break;
        case 'tela_segura':
          if (typeof m.disponivel === 'boolean') avisar('zav-tela-segura', { disponivel: m.disponivel });
          break;
        case 'medida': {
          const x = P.lerMedida(m);
          if (x) medida = Object.assign(x, { em: agora() });
          break;
        }
        case 'eco':
          if (!Number.isFinite(m.t)) break;
          if (ecosMandados.includes(m.t)) {
            atraso = Math.max(0, agora() - m.t);
            ultimoEco = agora();
          } else {
            mandar({ tipo: 'eco', t: m.t });
          }
          break;
        case 'chat': {
          const t = typeof m.texto === 'string' ? m.texto.slice(0, MAX_CHAT) : '';
          if (!t || !chatEntra.cabe()) break;
          chatEntra.marcar();
          if (ouvinteChat) ouvinteChat(t);
          break;
        }
        default: break;
      }
    }

    // The machine's clipboard text reaches this computer only in a control
    // session whose ticket allows the clipboard, with the switch on.
    function areaDaMaquina(texto) {
      if (!S.mexer || !pode(S).area || window.__zavAreaDesligada) return;
      if (typeof texto !== 'string' || !texto || texto.length > MAX_AREA) return;
      const casca = window.zavCasca;
      if (casca && casca.disponivel) casca.pedir('area', { acao: 'gravar', texto }).catch(() => {});
      else if (navigator.clipboard) navigator.clipboard.writeText(texto).catch(() => {});
    }

    // --- Sound ---------------------------------------------------------------------------
    function anunciarSom(erro) {
      avisar('zav-audio', { pode: pode(S).audio, trilha: somTrilha, ligado: somLigado, erro: erro || '' });
    }
    function tocar(sim) {
      const a = $('audio');
      somLigado = sim;
      if (!a) return;
      a.muted = !sim;
      if (sim) a.play().catch(() => {}); else a.pause();
    }
    function somDaMaquina(ligado, erro) {
      tocar(ligado);
      const e = typeof erro === 'string' ? erro.slice(0, 200) : '';
      anunciarSom(ERROS_DE_AUDIO[e] || e);
    }

    // --- Input ---------------------------------------------------------------------------
    function mandarEntrada(tipo, corpo) {
      if (!S.confiavel || !S.mexer || !aberto(S.canal.entrada)) return false;
      if (window.__zavSemControle && ['mover', 'clicar', 'rolar', 'tecla'].includes(tipo)) return false;
      S.canal.entrada.send(JSON.stringify({ tipo, corpo: JSON.stringify(corpo) }));
      return true;
    }
    const video = $('video');
    let ultimoMover = -Infinity;
    const posicao = (ev) => video && P.posicaoNoQuadro(ev.clientX, ev.clientY, video.getBoundingClientRect(),
      video.videoWidth, video.videoHeight);
    function ouvir(alvo, nome, f, opcoes) {
      alvo.addEventListener(nome, f, opcoes);
      limpar.push(() => alvo.removeEventListener(nome, f, opcoes));
    }
    if (video) {
      ouvir(video, 'mousemove', (ev) => {
        if (agora() - ultimoMover < MOVER_A_CADA_MS) return;
        const p = posicao(ev);
        if (p && mandarEntrada('mover', { nx: p.nx, ny: p.ny, norm: true })) ultimoMover = agora();
      });
      ouvir(video, 'mouseleave', (ev) => {
        const p = posicao(ev);
        if (p) mandarEntrada('mover', { nx: p.nx, ny: p.ny, norm: true });
      });
      const botao = (aperta) => (ev) => {
        ev.preventDefault();
        if (aperta) video.focus();
        const p = posicao(ev);
        if (p) mandarEntrada('clicar', { nx: p.nx, ny: p.ny, norm: true, botao: BOTOES[ev.button] || 'esquerdo', aperta });
      };
      ouvir(video, 'mousedown', botao(true));
      ouvir(video, 'mouseup', botao(false));
      ouvir(video, 'wheel', (ev) => {
        ev.preventDefault();
        if (ev.deltaY !== 0) mandarEntrada('rolar', { quanto: ev.deltaY < 0 ? 1 : -1 });
      }, { passive: false });
      ouvir(video, 'contextmenu', (ev) => ev.preventDefault());
      const tecla = (aperta) => (ev) => {
        const vk = ev.keyCode;
        if (!Number.isInteger(vk) || vk < 1 || vk > 254) return;
        ev.preventDefault();
        mandarEntrada('tecla', { tecla: vk, aperta, estendida: (vk >= 33 && vk <= 40) || vk === 45 || vk === 46 });
      };
      ouvir(video, 'keydown', tecla(true));
      ouvir(video, 'keyup', tecla(false));
    }
    const seletorQualidade = $('qualidade');
    if (seletorQualidade) {
      ouvir(seletorQualidade, 'change', () => {
        const n = parseInt(seletorQualidade.value, 10);
        mandar({ tipo: 'preset', valor: Number.isFinite(n) ? n : 0 });
      });
    }

    // --- Files ---------------------------------------------------------------------------
    const arquivos = {
      pronto: () => S.mexer && S.confiavel && S.liberado && pode(S).arquivos && aberto(S.canal.arquivos),
      mandar(obj) {
        if (!arquivos.pronto()) return false;
        S.canal.arquivos.send(JSON.stringify(obj));
        return true;
      },
      async mandarQuadro(id, bytes) {
        const c = S.canal.arquivos;
        if (!aberto(c)) throw new Error('canal de arquivos fechado');
        if (c.bufferedAmount > ARQ_ALTO) {
          c.bufferedAmountLowThreshold = ARQ_BAIXO;
          await new Promise((res, rej) => {
            const ver = () => {
              if (!aberto(c)) { fim(); rej(new Error('canal de arquivos fechado')); }
              else if (c.bufferedAmount <= ARQ_BAIXO) { fim(); res(); }
            };
            const t = setInterval(ver, 500);
            const fim = () => { clearInterval(t); c.removeEventListener('bufferedamountlow', ver); c.removeEventListener('close', ver); };
            c.addEventListener('bufferedamountlow', ver);
            c.addEventListener('close', ver);
          });
        }
        const dados = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
        const quadro = new Uint8Array(4 + dados.length);
        new DataView(quadro.buffer).setUint32(0, id >>> 0, false);
        quadro.set(dados, 4);
        c.send(quadro);
      },
      aoMensagem: (f) => ouvirArquivos(S, f),
    };
    S.canal.arquivos.onmessage = (ev) => {
      if (!S.confiavel || !ouvintesArquivos.size) return;
      if (typeof ev.data === 'string') {
        let m;
        try { m = JSON.parse(ev.data); } catch (_) { return; }
        if (ehObjeto(m)) for (const f of [...ouvintesArquivos]) f(m);
      } else if (ev.data.byteLength >= 4) {
        const q = { id: new DataView(ev.data).getUint32(0, false), dados: new Uint8Array(ev.data, 4) };
        for (const f of [...ouvintesArquivos]) f(q);
      }
    };

    // --- Measuring -----------------------------------------------------------------------
    async function medir() {
      if (parado || !S.pc) return;
      let stats;
      try { stats = await S.pc.getStats(); } catch (_) { return; }
      let fps = 0, bytes = 0, codecId = null, par = null;
      const porId = new Map();
      stats.forEach((s) => {
        porId.set(s.id, s);
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          fps = s.framesPerSecond || 0;
          bytes = s.bytesReceived || 0;
          codecId = s.codecId;
        }
        if (s.type === 'transport' && s.selectedCandidatePairId) par = s.selectedCandidatePairId;
      });
      if (!par) stats.forEach((s) => { if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') par = s.id; });
      const codec = codecId && porId.get(codecId) ? String(porId.get(codecId).mimeType || '').replace(/^video\//, '') : '';
      const mbps = bytesAntes === null ? 0 : Math.max(0, bytes - bytesAntes) * 8 / 1000000;
      bytesAntes = bytes;
      let caminho = '';
      const p = par && porId.get(par);
      if (p) {
        const ponta = (id) => porId.get(id) || {};
        caminho = ponta(p.localCandidateId).candidateType === 'relay' || ponta(p.remoteCandidateId).candidateType === 'relay'
          ? 'TURN' : 'direto';
      }
      const t = agora();
      const painel = P.painelDaMedida(t, medida, { codec, fps, mbps, vivo: ultimoEco > 0 && t - ultimoEco <= 5000 });
      const texto = P.textoDoPainel(caminho, atraso);
      const escrever = (id, v) => { const e = $(id); if (e) e.textContent = v; };
      escrever('cxCodec', painel.codec);
      escrever('cxFps', painel.fps);
      escrever('cxMbps', painel.mbps);
      escrever('cxCaminho', texto.caminho);
      escrever('cxAtraso', texto.atraso);
      escrever('cxRede', P.textoDaRede(t, medida));
      escrever('sbCaminho', texto.resumo);
      if (S.liberado) {
        const ponto = $('ponto');
        if (ponto) ponto.className = 'pt ' + P.corDaBolinha(t, ultimoEco, S.liberadoEm, atraso);
      }
    }
    function eco() {
      const t = Math.round(agora());
      if (mandar({ tipo: 'eco', t })) {
        ecosMandados.push(t);
        if (ecosMandados.length > 10) ecosMandados.shift();
      }
    }

    // --- The engine's members ----------------------------------------------------------
    const api = {
      mandarEntrada,
      arquivos,
      trilhaDeAudio(trilha) {
        somTrilha = true;
        const a = $('audio');
        if (a) { a.srcObject = new MediaStream([trilha]); a.muted = true; }
        anunciarSom('');
      },
      mandarCodecs() { mandar({ tipo: 'decodifica', codecs: (S.codecs || []).map((c) => c.nome) }); },
      confiou() {
        const antes = [...guardadas.values()];
        guardadas.clear();
        if (S.confiavel && !parado) antes.forEach(receber);
      },
      comecarMedidas() {
        if (medindo) return;
        medindo = setInterval(medir, 1000);
        ecoando = setInterval(eco, 2000);
        eco();
      },
      parar() {
        if (parado) return;
        parado = true;
        clearInterval(medindo);
        clearInterval(ecoando);
        for (const f of limpar.splice(0)) f();
        const a = $('audio');
        if (a) { a.pause(); a.srcObject = null; }
        if (somLigado || somTrilha) { somLigado = false; anunciarSom(''); }
      },
      monitores: () => monitores,
      async capturar() {
        const v = $('video');
        if (!S.confiavel || !v || !v.videoWidth) throw new Error('sem imagem');
        const c = document.createElement('canvas');
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        c.getContext('2d').drawImage(v, 0, 0);
        return new Promise((res, rej) => c.toBlob((b) => (b ? res(b) : rej(new Error('sem imagem'))), 'image/png'));
      },
      avisarGravando: (sim) => mandar({ tipo: 'gravando', sim: !!sim }),
      diag: (texto) => mandar({ tipo: 'diag', texto: String(texto).slice(0, 200) }),
      mandarChat(texto) {
        const t = String(texto || '').slice(0, MAX_CHAT);
        if (!t || !chatSai.cabe()) return false;
        if (!mandar({ tipo: 'chat', texto: t })) return false;
        chatSai.marcar();
        return true;
      },
      aoChat(f) { ouvinteChat = typeof f === 'function' ? f : null; },
      pode: () => pode(S),
      desenho: (obj) => mandar(Object.assign({}, obj, { tipo: 'desenho' })),
      escolherMonitor: (n) => mandar({ tipo: 'monitor', valor: n }),
      atividade: (ligar) => mandar({ tipo: 'atividade', ligar: !!ligar }),
      mandarArea(texto) {
        if (!S.mexer || !S.confiavel || !pode(S).area) return false;
        if (typeof texto !== 'string' || !texto || texto.length > MAX_AREA) return false;
        return mandar({ tipo: 'area', texto });
      },
      ligarAudio(sim) {
        if (!S.liberado || !somTrilha || !pode(S).audio) return false;
        if (!mandar({ tipo: 'audio', ligar: !!sim })) return false;
        tocar(!!sim);
        return true;
      },
      audio: () => ({ pode: pode(S).audio, trilha: somTrilha, ligado: somLigado }),
    };
    return api;
  }

  // What the engine answers before a session has channels.
  function semSessao(nome, S) {
    switch (nome) {
      case 'capturar': return Promise.reject(new Error('sem imagem'));
      case 'monitores': return null;
      case 'pode': return pode(S);
      case 'audio': return { pode: pode(S).audio, trilha: false, ligado: false };
      case 'aoChat': return (f) => { S.ouvinteChat = typeof f === 'function' ? f : null; };
      default: return false;
    }
  }
  const semArquivos = (S) => ({
    pronto: () => false, mandar: () => false,
    mandarQuadro: () => Promise.reject(new Error('canal de arquivos fechado')),
    aoMensagem: (f) => ouvirArquivos(S, f),
  });

  window.zavCanais = Object.freeze({ novo, semSessao, semArquivos });
})();
